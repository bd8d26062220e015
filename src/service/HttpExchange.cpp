#include "service/HttpExchange.h"

#include "agentlib/net/ExchangeGuard.h"
#include "agentlib/net/ProxyConfig.h"
#include "agentlib/net/SessionConnect.h"
#include "service/TenantDomain.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Timespan.h>

#include <istream>
#include <ostream>
#include <strings.h>

namespace {

bool sameHost(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

bool isTestTenantHost(const std::string& host) {
    try {
        const std::string testHost = Poco::URI(testTenantUrl()).getHost();
        return !testHost.empty() && sameHost(host, testHost);
    } catch (const Poco::Exception&) {
        return false;
    }
}

// ".kesto.example" for "abc.kesto.example"; empty for an address or a name
// of fewer than three labels, whose "domain" would be a whole top level.
std::string domainOf(const std::string& host) {
    Poco::Net::IPAddress address;
    if (Poco::Net::IPAddress::tryParse(host, address)) return {};
    const auto dot = host.find('.');
    if (dot == std::string::npos || host.find('.', dot + 1) == std::string::npos) return {};
    return host.substr(dot);
}

bool underDomain(const std::string& host, const std::string& domain) {
    return !domain.empty() && host.size() > domain.size() &&
           ::strcasecmp(host.c_str() + host.size() - domain.size(), domain.c_str()) == 0;
}

bool isRedirect(int status) { return status == 303 || status == 308; }

std::string targetOf(const Poco::URI& uri) {
    const std::string target = uri.getPathAndQuery();
    return target.empty() || target[0] != '/' ? "/" + target : target;
}

// Reads the answer body into `answer`, up to the exchange's limit.
void readBody(std::istream& in, const Poco::Net::HTTPResponse& response, std::size_t maxBytes, HttpAnswer& answer) {
    if (response.hasContentLength() && response.getContentLength64() > static_cast<int64_t>(maxBytes)) {
        answer.tooLarge = true;
        return;
    }
    char block[8192];
    while (in) {
        in.read(block, sizeof block);
        answer.body.append(block, static_cast<std::size_t>(in.gcount()));
        if (answer.body.size() > maxBytes) {
            answer.body.clear();
            answer.tooLarge = true;
            return;
        }
    }
}

// One request on a connection of its own, and its answer.
HttpAnswer requestOnce(const HttpExchange& x, const Poco::URI& uri, bool sendCredentials, std::string& location) {
    std::shared_ptr<Poco::Net::HTTPClientSession> session = makeGuardedClientSession(uri);
    if (x.proxy) {
        x.proxy(*session);
    } else {
        applyProxyConfig(*session);
    }
    if (x.limitMs > 0) session->setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(x.limitMs) * 1000));
    Poco::Net::HTTPRequest request(x.method, targetOf(uri), Poco::Net::HTTPMessage::HTTP_1_1);
    if (!x.body.empty()) request.setChunkedTransferEncoding(true);
    if (x.headers) x.headers(request);
    if (sendCredentials) x.credentials(request);
    request.setKeepAlive(false);

    HttpAnswer answer;
    answer.uri = uri;
    ExchangeGuard deadline = ExchangeGuard::after(x.limitMs);
    try {
        connectSessionWithin(*session, deadline);
        session->sendRequest(request) << x.body;
        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        answer.status = static_cast<int>(response.getStatus());
        answer.reason = response.getReason();
        if (x.followRedirects && isRedirect(answer.status)) {
            if (!response.has("Location")) throw Poco::NotFoundException("redirect without Location");
            location = response.get("Location");
        }
        if (answer.status >= 200 && answer.status <= 299) readBody(in, response, x.maxBodyBytes, answer);
    } catch (const Poco::Exception&) {
        deadline.throwIfFired(x.what);
        throw;
    }
    // A read the deadline cut short ends the stream like its end would.
    deadline.throwIfFired(x.what);
    return answer;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    if (::strcasecmp(host.c_str(), "localhost") == 0) return true;
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback();
}

HopPolicy hopPolicy(const Poco::URI& first, const Poco::URI& previous, const Poco::URI& next, bool credentials) {
    HopPolicy policy;
    const std::string& scheme = next.getScheme();
    if (scheme != "https" && scheme != "http") {
        policy.allowed = false;
        policy.refusal = "unsupported scheme in " + next.toString();
    } else if (scheme == "http" && previous.getScheme() == "https") {
        policy.allowed = false;
        policy.refusal = "insecure redirect to " + next.toString();
    } else if (scheme == "http" && credentials && !isLoopbackHost(next.getHost()) && !isTestTenantHost(next.getHost())) {
        policy.allowed = false;
        policy.refusal = "refusing to send credentials to " + next.getHost() + " over plain http; use https";
    }
    if (!policy.allowed) {
        policy.sendCredentials = false;
        return policy;
    }
    const std::string& host = next.getHost();
    policy.sendCredentials = credentials && next.getPort() == first.getPort() &&
                             (sameHost(host, first.getHost()) || underDomain(host, domainOf(first.getHost())));
    return policy;
}

HttpAnswer exchangeHttp(const HttpExchange& x) {
    const bool credentials = static_cast<bool>(x.credentials);
    Poco::URI previous = x.uri;
    Poco::URI uri = x.uri;
    for (int redirects = 0;; ++redirects) {
        HopPolicy policy = hopPolicy(x.uri, previous, uri, credentials);
        if (policy.allowed && credentials && !policy.sendCredentials && !x.body.empty()) {
            policy.allowed = false;
            policy.refusal = uri.getHost() + " may not have the request's credentials";
        }
        if (!policy.allowed) {
            HttpAnswer refused;
            refused.end = HttpAnswer::End::Refused;
            refused.uri = uri;
            refused.redirects = redirects;
            refused.refusal = policy.refusal;
            return refused;
        }
        std::string location;
        HttpAnswer answer = requestOnce(x, uri, policy.sendCredentials, location);
        answer.redirects = redirects;
        if (!x.followRedirects || !isRedirect(answer.status)) return answer;
        Poco::URI next(uri);
        next.resolve(location);
        if (redirects >= x.maxRedirects) {
            answer.end = HttpAnswer::End::TooManyRedirects;
            answer.uri = next;
            answer.redirects = redirects + 1;
            return answer;
        }
        previous = uri;
        uri = next;
    }
}
