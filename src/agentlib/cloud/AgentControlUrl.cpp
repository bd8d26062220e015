#include "agentlib/cloud/AgentControlUrl.h"

#include <Poco/Exception.h>

std::string domainBaseUrl(const std::string& base, const std::string& domain) {
    if (domain.empty()) return "";
    Poco::URI uri(base);
    const std::string& host = uri.getHost();
    const std::string::size_type dot = host.find('.');
    if (dot == std::string::npos) throw Poco::SyntaxException("tenant URL host has no domain label", base);
    uri.setHost(domain + host.substr(dot));
    return uri.toString();
}

Poco::URI agentControlUrl(const std::string& overrideUrl, const std::string& baseUrl, const std::string& domain,
                          const std::string& agentId) {
    Poco::URI uri;
    if (!overrideUrl.empty()) {
        uri = Poco::URI(overrideUrl);
    } else {
        uri = Poco::URI(domainBaseUrl(baseUrl, domain));
        uri.setPort(443);
    }
    // Setting the path escapes what a URI path may not hold, so an agent id
    // or domain from storage cannot add query text or segments of its own.
    uri.setPath("/agentcontrol/controlsocket/" + domain + "/" + agentId);
    return uri;
}
