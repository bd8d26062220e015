#include "service/Provisioning.h"

#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Fatal.h"
#include "agentlib/net/NetworkSecurity.h"
#include "service/AgentRegistry.h"
#include "service/StoredProxy.h"
#include "service/TenantDomain.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <strings.h>

namespace {

constexpr int kMaxRedirects = 20;
// A bootstrap answer is a small JSON object; anything larger is not one.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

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

std::unique_ptr<Poco::Net::HTTPClientSession> clientFor(const Poco::URI& uri) {
    if (uri.getScheme() == "https") {
        return std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                               clientContextVerifying());
    }
    return std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
}

std::string readBody(std::istream& body) {
    std::string text;
    char chunk[4096];
    while (body.read(chunk, sizeof chunk) || body.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(body.gcount()));
        if (text.size() > kMaxBodyBytes) throw Poco::DataFormatException("response body too large");
    }
    return text;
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

std::string hostOfUrl(const std::string& url) {
    try {
        return Poco::URI(url).getHost();
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    if (::strcasecmp(host.c_str(), "localhost") == 0) return true;
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback();
}

HopPolicy provisioningHopPolicy(const Poco::URI& first, const Poco::URI& previous, const Poco::URI& next) {
    HopPolicy policy;
    if (next.getScheme() != "https") {
        if (previous.getScheme() == "https") {
            policy.allowed = false;
            policy.refusal = "insecure redirect to " + next.toString();
            return policy;
        }
        const std::string testHost = hostOfUrl(testTenantUrl());
        const bool testTenant = !testHost.empty() && ::strcasecmp(next.getHost().c_str(), testHost.c_str()) == 0;
        if (!isLoopbackHost(next.getHost()) && !testTenant) {
            policy.allowed = false;
            policy.refusal = "refusing to send credentials to " + next.getHost() + " over plain http; use https";
            return policy;
        }
    }
    policy.sendCredentials =
        ::strcasecmp(next.getHost().c_str(), first.getHost().c_str()) == 0 && next.getPort() == first.getPort();
    return policy;
}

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
    Poco::URI previous = first;
    Poco::URI working = first;
    for (int redirects = 0;;) {
        const HopPolicy policy = provisioningHopPolicy(first, previous, working);
        if (!policy.allowed) fatal(1, "\nServer request failed (%s)\n", policy.refusal.c_str());

        std::unique_ptr<Poco::Net::HTTPClientSession> client;
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET,
                                       working.getPath().empty() ? "/" : working.getPath(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        try {
            client = clientFor(working);
            request.set("User-Agent", defaultUserAgent());
            request.set("Accept", "application/json");
            if (policy.sendCredentials) Poco::Net::HTTPBasicCredentials(email, apiKey).authenticate(request);
        } catch (const Poco::Exception& e) {
            fatal(1, "\nServer request failed (%s)\n", e.displayText().c_str());
        }
        if (!proxy.type.empty()) {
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
            client->setProxyConfig(config);
        }

        try {
            client->sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::istream& body = client->receiveResponse(response);
            const int status = static_cast<int>(response.getStatus());
            if (status == 303 || status == 308) {
                if (!response.has("Location")) throw Poco::NotFoundException("redirect without Location");
                if (++redirects >= kMaxRedirects + 1) {
                    fatal(1, "\nServer request failed (Too many URI redirects %s)\n", requestUrl.c_str());
                }
                previous = working;
                working.resolve(response.get("Location"));
                continue;
            }
            if (status <= 299) {
                const std::string secret = secretFromBody(readBody(body));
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
}
