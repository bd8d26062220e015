#pragma once
// Where the agent-control channel of a domain connects: the configured
// override's scheme and authority, or the tenant's agent base URL with the
// domain as the host's first label on port 443; the path always names the
// control socket of the domain and agent.

#include <string>

#include <Poco/URI.h>

// The channel's URL. `overrideUrl` wins when it is not empty. Throws
// std::out_of_range when `baseUrl` has no host with a "." in it.
Poco::URI agentControlUrl(const std::string& overrideUrl, const std::string& baseUrl, const std::string& domain,
                          const std::string& agentId);
