#pragma once
// Where the two health channels connect: "HealthServer.override-url" as it
// is (its own port) when set, else "agent-base-url" on port 443; the path
// names the socket, the tenant's domain prefix and the agent.

#include <optional>
#include <string>

#include <Poco/URI.h>

#include "agent/v1/http.pb.h"

// socket: "agenthealth/healthsocket" or "agenthealth/connectiontestsocket".
// Throws (a configuration error or std::invalid_argument) when there is no
// override and no base URL, or no domain prefix.
Poco::URI healthChannelUrl(const std::string& socket, const std::string& agentId);

// The channel's URL for the configured "agent-id", or nothing: when no agent
// id is set (silently), or when healthChannelUrl throws (logged at level 3:
// `notConfigured` followed by the error text).
std::optional<Poco::URI> configuredHealthChannelUrl(const std::string& socket, const std::string& notConfigured);

// The upgrade request of a channel: GET, HTTP/1.1, no headers, no body.
HttpRequest healthChannelRequest(const Poco::URI& url);
