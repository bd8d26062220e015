#pragma once
// Builders of the scanning messages the scan tests send and read.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent/v1/agent.pb.h"
#include "agent/v1/nmap.pb.h"
#include "agentlib/actor/Message.h"
#include "agentlib/scan/ScanRange.h"

// "a.b.c.d" as a host-order number.
inline uint32_t ipv4(const std::string& text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return (a << 24) | (b << 16) | (c << 8) | d;
}

inline std::string ipv4Text(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

inline InetAddr inetAddr(const std::string& text, std::optional<int> mask = std::nullopt) {
    InetAddr address;
    address.set_addr(ipv4Bytes(ipv4(text)));
    if (mask) address.set_mask(*mask);
    return address;
}

inline std::string addrText(const InetAddr& address) {
    if (address.addr().size() != 4) return "?";
    const auto* b = reinterpret_cast<const unsigned char*>(address.addr().data());
    return ipv4Text((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
}

inline NmapScan discovery(const std::string& subnet, int mask, int originalMask) {
    NmapScan scan;
    *scan.mutable_subnet() = inetAddr(subnet, mask);
    scan.set_original_mask_size(originalMask);
    scan.set_typ(SCAN_DISCOVERY);
    return scan;
}

inline void exclude(NmapScan& scan, const std::string& start, const std::string& end) {
    InetRange* range = scan.add_excluded_ip_range();
    *range->mutable_start() = inetAddr(start);
    *range->mutable_end() = inetAddr(end);
}

inline std::shared_ptr<Message> scanMessage(int id, const NmapScan& scan) {
    auto message = newMessage(id);
    *message->protocol.mutable_v1()->mutable_nmap()->mutable_scan() = scan;
    return message;
}

inline std::shared_ptr<Message> pingMessage(int id, const InetAddr& address, int timeoutMs = -1, int types = -1) {
    auto message = newMessage(id);
    NmapPing* ping = message->protocol.mutable_v1()->mutable_nmap()->mutable_ping();
    *ping->mutable_address() = address;
    if (timeoutMs >= 0) ping->set_timeout(timeoutMs);
    if (types >= 0) ping->set_ping_types(types);
    return message;
}

inline bool isPingResult(const Message& m) { return m.v1().nmap().has_ping_result(); }
inline bool isPing(const Message& m) { return m.v1().nmap().has_ping(); }
inline bool isScanAnswer(const Message& m) {
    return m.v1().nmap().has_result() || m.v1().nmap().has_scan_failed();
}
