#include "agentlib/cloud/AgentControlUrl.h"

#include "agentlib/cloud/TenantUrl.h"

Poco::URI agentControlUrl(const std::string& overrideUrl, const std::string& baseUrl, const std::string& domain,
                          const std::string& agentId) {
    Poco::URI uri;
    if (!overrideUrl.empty()) {
        uri = Poco::URI(overrideUrl);
    } else {
        uri = Poco::URI(tenantUrlForDomain(baseUrl, domain));
        uri.setPort(443);
    }
    // Setting the path escapes what a URI path may not hold, so an agent id
    // or domain from storage cannot add query text or segments of its own.
    uri.setPath("/agentcontrol/controlsocket/" + domain + "/" + agentId);
    return uri;
}
