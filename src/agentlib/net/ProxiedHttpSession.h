#pragma once
// An outbound HTTP or HTTPS session to a URI, through the configured proxy.

#include <cstdint>
#include <memory>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>

// A session to the URI's host and port: HTTPS (verifying the server) when the
// scheme is "https", plain HTTP otherwise; the configured proxy applied, then
// the timeout set from the setting `timeoutKey` (milliseconds; `defaultTimeoutMs`
// when not set).
std::unique_ptr<Poco::Net::HTTPClientSession> openProxiedHttpSession(const Poco::URI& uri,
                                                                     const std::string& timeoutKey,
                                                                     int32_t defaultTimeoutMs);
