#pragma once
// How an InetAddr is printed, ordered and compared, for log lines and for the
// sets and maps of the scanning, flow, syslog and proxy services.

#include <iosfwd>
#include <string>

#include "agent/v1/common.pb.h"

class NmapPingResult;

// The host name when set, else each address byte in decimal joined by "."
// (an IPv6 address too); then ":" port when set and "/" mask when set.
std::ostream& operator<<(std::ostream& stream, InetAddr const& address);
std::string toString(InetAddr const& address);

// By address bytes (unsigned, a prefix first), then port, then mask; the host
// name takes no part, so it is a key order, not equality.
bool operator<(InetAddr const& left, InetAddr const& right);
// Address bytes, port, mask and host name all equal.
bool operator==(InetAddr const& left, InetAddr const& right);

// One ping result for a trace line: "10.0.0.1(on) ", "(off) " or "(f<code>) ".
void printAddressState(std::ostream& stream, NmapPingResult const& result);
