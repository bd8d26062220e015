#include "agentlib/net/SubnetMatch.h"

#include <stdexcept>

#include "agentlib/schemas/DebugString.h"

bool ipv4HostOrder(InetAddr const& address, uint32_t& out) {
    const std::string& b = address.addr();
    if (b.size() != 4) return false;
    out = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
          uint32_t(uint8_t(b[3]));
    return true;
}

bool subnetContains(InetAddr const& subnet, uint32_t address) {
    uint32_t network;
    int prefix = subnet.mask();
    if (prefix < 0 || prefix > 32 || !ipv4HostOrder(subnet, network)) {
        throw std::runtime_error("ScanRange: invalid scan: " + shortDebugString(subnet, 0));
    }
    // 64-bit, so that a /0 block of 2^32 addresses fits.
    const uint64_t size = uint64_t(1) << (32 - prefix);
    const uint64_t base = uint64_t(network) & ~(size - 1);
    const uint64_t s = address;
    return s >= base && s < base + size && (prefix > 30 || s != base);
}
