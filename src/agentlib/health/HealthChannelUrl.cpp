#include "agentlib/health/HealthChannelUrl.h"

#include <exception>
#include <stdexcept>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

Poco::URI healthChannelUrl(const std::string& socket, const std::string& agentId) {
    const std::string overrideUrl = getConfigStringOr("HealthServer.override-url");
    Poco::URI uri;
    if (!overrideUrl.empty()) {
        uri = Poco::URI(overrideUrl);
    } else {
        const std::string baseUrl = config().getString("agent-base-url");
        if (baseUrl.empty()) throw std::invalid_argument("agent-base-url is empty");
        uri = Poco::URI(baseUrl);
        uri.setPort(443);
    }
    const std::string prefix = config().getString("agent-domain-prefix");
    if (prefix.empty()) throw std::invalid_argument("agent-domain-prefix is empty");
    // Setting the path escapes what a path may not hold; a query or fragment
    // of the base URL does not belong to the channel.
    uri.setPath("/" + socket + "/" + prefix + "/" + agentId);
    uri.setQuery("");
    uri.setFragment("");
    return uri;
}

std::optional<Poco::URI> configuredHealthChannelUrl(const std::string& socket, const std::string& notConfigured) {
    const std::string agentId = getConfigStringOr("agent-id");
    if (agentId.empty()) return std::nullopt;
    try {
        return healthChannelUrl(socket, agentId);
    } catch (const std::exception& error) {
        log(3, notConfigured + error.what());
        return std::nullopt;
    }
}

HttpRequest healthChannelRequest(const Poco::URI& url) {
    HttpRequest request;
    request.set_method(HttpRequest::METHOD_GET);
    request.set_uri(url.toString());
    request.set_protocol(HTTP_1_1);
    return request;
}
