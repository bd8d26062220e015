#pragma once
// The configured outbound HTTP proxy ("proxy-type", "proxy-host",
// "proxy-port", "proxy-user", "proxy-pass", written by the installer).

namespace Poco::Net {
class HTTPClientSession;
}

// Sets the session's proxy from the current configuration: none when
// "proxy-type" is empty or absent (silently: that is the usual case); host
// and port otherwise; credentials too when the
// type is "basic". A missing value of a configured proxy is logged (by key name only, never a
// value) and leaves the session as far as it got. A "proxy-port" that is not
// a number throws std::invalid_argument or std::out_of_range, session unchanged.
void applyProxyConfig(Poco::Net::HTTPClientSession& session);
