#include "agentlib/net/ProxiedHttpSession.h"

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Timespan.h>

#include "agentlib/core/Config.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/ProxyConfig.h"

std::unique_ptr<Poco::Net::HTTPClientSession> openProxiedHttpSession(const Poco::URI& uri,
                                                                     const std::string& timeoutKey,
                                                                     int32_t defaultTimeoutMs) {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (uri.getScheme() == "https") {
        session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                                  clientContextVerifying());
    } else {
        session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    }
    applyProxyConfig(*session);
    const int32_t timeoutMs = getConfigIntOr(timeoutKey, defaultTimeoutMs);
    session->setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(timeoutMs) * 1000));
    return session;
}
