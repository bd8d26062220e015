#pragma once
// Whether an IPv4 address lies in a subnet of the subnet map, by the rule the
// UDP listeners dispatch datagrams with.

#include <cstdint>

#include "agent/v1/common.pb.h"

// `address` is an IPv4 address in host order. The subnet is its address
// bytes with `mask` as prefix length. For prefixes up to /30 the subnet's own
// network address does not match (it is never a host's source); /31 and /32
// match every address they cover. Prefix 0 covers every address. Throws
// std::runtime_error "ScanRange: invalid scan: ..." for a subnet that is not
// IPv4 or has a prefix above 32.
bool subnetContains(InetAddr const& subnet, uint32_t address);

// The 4 address bytes as a host-order number; false for other lengths.
bool ipv4HostOrder(InetAddr const& address, uint32_t& out);
