#pragma once
// Where the agent-control channel of a domain connects: the configured
// override's scheme and authority, or the tenant's agent base URL with the
// domain as the host's first label on port 443; the path always names the
// control socket of the domain and agent.

#include <string>

#include <Poco/URI.h>

// `base` with everything before the host's first "." replaced by `domain`;
// empty for an empty domain. Throws Poco::SyntaxException when `base` has no
// host with a "." in it: the domain's host cannot be derived.
std::string domainBaseUrl(const std::string& base, const std::string& domain);

// The channel's URL. `overrideUrl` wins when it is not empty.
Poco::URI agentControlUrl(const std::string& overrideUrl, const std::string& baseUrl, const std::string& domain,
                          const std::string& agentId);
