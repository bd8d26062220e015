#include "service/Provisioning.h"

#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Fatal.h"
#include "service/AgentRegistry.h"
#include "service/HttpExchange.h"
#include "service/StoredProxy.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxRedirects = 20;
// A bootstrap answer is a small JSON object; anything larger is not one.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Each request, connect to answer: the HTTP client's own default time-out,
// here for the whole request instead of for each read.
constexpr int64_t kRequestLimitMs = 60000;

// The stored proxy, refused with the installer's texts when it is incomplete.
StoredProxy readProxySettings() {
    StoredProxy proxy = readStoredProxy();
    if (proxy.type.empty()) return proxy;
    if (proxy.host.empty()) fatal(1, "Proxy misconfigured, missing host.");
    if (proxy.port.empty()) fatal(1, "Proxy misconfigured, missing port.");
    if (proxy.type == "basic" && (proxy.user.empty() || proxy.password.empty())) {
        fatal(1, "Proxy credentials missing.");
    }
    return proxy;
}

uint16_t proxyPortNumber(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        fatal(1, "Proxy port is not a valid number (%s)\n", ("no digits in \"" + text + "\"").c_str());
    }
    if (errno == ERANGE || value < 1 || value > 65535) fatal(1, "Proxy port is outside of valid range.");
    return static_cast<uint16_t>(value);
}

std::string secretFromBody(const std::string& body) {
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(body);
    if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) {
        throw Poco::DataFormatException("response is not a JSON object");
    }
    const auto object = parsed.extract<Poco::JSON::Object::Ptr>();
    const Poco::Dynamic::Var member = object->get("agent_secret");
    if (member.isEmpty()) throw Poco::NotFoundException("agent_secret missing");
    if (!member.isString() && !member.isNumeric() && !member.isBoolean()) {
        throw Poco::DataFormatException("agent_secret is not a text");
    }
    return member.convert<std::string>();
}

[[noreturn]] void tenantProblem(const std::string& why, const std::string& tenantUrl) {
    fatal(1, "\nThere appears to be a problem with your Kesto tenant (%s)\nPlease check the web interface at %s\n",
          why.c_str(), tenantUrl.c_str());
}

}  // namespace

std::string provisionTenantSecret(const std::string& email, const std::string& apiKey) {
    const StoredProxy proxy = readProxySettings();
    const std::string tenantUrl = getRegistryString("tenant-url");
    if (tenantUrl.empty()) fatal(1, "Kesto tenant domain not specified.");
    std::printf("Provisioning service from %s...\n", tenantUrl.c_str());
    std::fflush(stdout);

    const std::string requestUrl = tenantUrl + "/agents/bootstrap";
    Poco::URI first;
    try {
        first = Poco::URI(requestUrl);
        if (first.getHost().empty()) throw Poco::SyntaxException("no host in " + requestUrl);
    } catch (const Poco::Exception& e) {
        fatal(1, "\nServer request failed (%s)\n", e.displayText().c_str());
    }
    HttpExchange exchange;
    exchange.uri = first;
    exchange.headers = [](Poco::Net::HTTPRequest& request) {
        request.set("User-Agent", defaultUserAgent());
        request.set("Accept", "application/json");
    };
    exchange.credentials = [&](Poco::Net::HTTPRequest& request) {
        Poco::Net::HTTPBasicCredentials(email, apiKey).authenticate(request);
    };
    exchange.proxy = [&proxy](Poco::Net::HTTPClientSession& client) {
        if (proxy.type.empty()) return;
        Poco::Net::HTTPClientSession::ProxyConfig config;
        config.host = proxy.host;
        config.port = proxyPortNumber(proxy.port);
        // The library would otherwise send an empty Basic login to every proxy.
        config.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_NONE;
        if (proxy.type == "basic") {
            config.authMethod = Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
            config.username = proxy.user;
            config.password = proxy.password;
        }
        client.setProxyConfig(config);
    };
    exchange.followRedirects = true;
    exchange.maxRedirects = kMaxRedirects;
    exchange.limitMs = kRequestLimitMs;
    exchange.what = "bootstrap request";
    exchange.maxBodyBytes = kMaxBodyBytes;

    try {
        const HttpAnswer answer = exchangeHttp(exchange);
        if (answer.end == HttpAnswer::End::Refused) {
            fatal(1, "\nServer request failed (%s)\n", answer.refusal.c_str());
        }
        if (answer.end == HttpAnswer::End::TooManyRedirects) {
            fatal(1, "\nServer request failed (Too many URI redirects %s)\n", requestUrl.c_str());
        }
        const int status = answer.status;
        if (status <= 299) {
            if (answer.tooLarge) throw Poco::DataFormatException("response body too large");
            const std::string secret = secretFromBody(answer.body);
            std::printf("Successfully provisioned for %s\n", tenantUrl.c_str());
            std::fflush(stdout);
            return secret;
        }
        if (status == 404) fatal(1, "\nThe tenant domain you provided wasn't recognized\n");
        if (status == 500) fatal(1, "\nThe tenant is starting up; please try again shortly\n");
        if (status == 401) {
            fatal(1,
                  "\nThe email/api key you provided was not accepted\n"
                  "Please double-check these and the spelling of the tenant domain\n");
        }
        fatal(1, "\nThere appears to be a problem with your Kesto tenant (code %d)\nPlease check the web interface at %s\n",
              status, tenantUrl.c_str());
    } catch (const Poco::Exception& e) {
        tenantProblem(e.displayText(), tenantUrl);
    } catch (const std::exception& e) {
        tenantProblem(e.what(), tenantUrl);
    }
}
