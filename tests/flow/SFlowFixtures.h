#pragma once
// An XDR builder for sFlow datagrams (versions 5, 4 and 2) and the packets
// their sampled headers carry: what no packaged exporter sends (v2/v4,
// wrong lengths, odd header kinds) is made here.

#include <cstdint>
#include <string>
#include <vector>

#include "flow/FlowFixtures.h"

namespace sflow {

inline std::string ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; }

inline std::string pad4(std::string bytes) {
    bytes.append((4 - bytes.size() % 4) % 4, '\0');
    return bytes;
}

// A datagram: header (agent 10.9.9.9) and the samples as given; the header
// counts `count` samples, or as many as given.
inline std::string datagram(uint32_t version, const std::vector<std::string>& samples, int64_t count = -1) {
    Bytes b;
    b.u32(version).u32(1).raw(ip4(10, 9, 9, 9));
    if (version == 5) b.u32(0);
    b.u32(77).u32(123456).u32(count >= 0 ? uint32_t(count) : uint32_t(samples.size()));
    for (const auto& s : samples) b.raw(s);
    return b.str();
}

// Tag, length (that of the body, plus `lengthDelta`), body.
inline std::string element(uint32_t tag, const std::string& body, int lengthDelta = 0) {
    return Bytes().u32(tag).u32(uint32_t(int64_t(body.size()) + lengthDelta)).raw(body).str();
}

struct FlowSampleSpec {
    uint32_t rate = 100;
    uint32_t input = 3;
    uint32_t output = 4;
    bool expanded = false;
    int lengthDelta = 0;
};

// A version 5 flow sample (type 1, or 3 expanded) of the given records.
inline std::string flowSample(const std::vector<std::string>& records, FlowSampleSpec spec = {}) {
    Bytes body;
    body.u32(9);  // sequence
    if (spec.expanded) {
        body.u32(0).u32(7);
    } else {
        body.u32(7);
    }
    body.u32(spec.rate).u32(5000).u32(0);
    if (spec.expanded) {
        body.u32(0).u32(spec.input).u32(0).u32(spec.output);
    } else {
        body.u32(spec.input & 0x3FFFFFFF).u32(spec.output & 0x3FFFFFFF);
    }
    body.u32(uint32_t(records.size()));
    for (const auto& r : records) body.raw(r);
    return element(spec.expanded ? 3 : 1, body.str(), spec.lengthDelta);
}

// A version 5 counter sample holding a generic interface record.
inline std::string counterSample() {
    Bytes generic;
    generic.zeros(88);
    Bytes body;
    body.u32(3).u32(7).u32(1).raw(element(1, generic.str()));
    return element(2, body.str());
}

// Flow record 1: a sampled packet header.
inline std::string headerRecord(uint32_t protocol, uint32_t frameLength, uint32_t stripped, const std::string& header) {
    Bytes b;
    b.u32(protocol).u32(frameLength).u32(stripped).u32(uint32_t(header.size())).raw(pad4(header));
    return element(1, b.str());
}

// Flow record 3: sampled IPv4.
inline std::string ipv4Record(uint32_t length, uint32_t protocol, const std::string& src, const std::string& dst,
                              uint32_t sport, uint32_t dport, uint32_t flags, uint32_t tos) {
    return element(3, Bytes().u32(length).u32(protocol).raw(src).raw(dst).u32(sport).u32(dport).u32(flags).u32(tos).str());
}

// Flow record 1002: extended router.
inline std::string routerRecord(const std::string& nextHop, uint32_t srcMask, uint32_t dstMask) {
    return element(1002, Bytes().u32(1).raw(nextHop).u32(srcMask).u32(dstMask).str());
}

// Flow record 1003: extended gateway with one AS path segment.
inline std::string gatewayRecord(uint32_t srcAs, const std::vector<uint32_t>& path) {
    Bytes b;
    b.u32(1).raw(ip4(10, 0, 0, 254)).u32(65000).u32(srcAs).u32(65010);
    b.u32(path.empty() ? 0 : 1);
    if (!path.empty()) {
        b.u32(2).u32(uint32_t(path.size()));
        for (uint32_t as : path) b.u32(as);
    }
    b.u32(1).u32(0xFFFF0001).u32(100);
    return element(1003, b.str());
}

// ---- Packets ----

inline std::string tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
    return Bytes().u16(sport).u16(dport).u32(1).u32(0).u8(0x50).u8(flags).u16(65535).u16(0).u16(0).str();
}

inline std::string udp(uint16_t sport, uint16_t dport, size_t payload) {
    return Bytes().u16(sport).u16(dport).u16(uint32_t(8 + payload)).u16(0).zeros(payload).str();
}

inline std::string icmp(uint8_t type, uint8_t code) { return Bytes().u8(type).u8(code).u16(0).u32(0x00010001).str(); }

inline std::string ipv4(uint8_t protocol, const std::string& src, const std::string& dst, const std::string& l4,
                        uint16_t fragment = 0, uint8_t tos = 0) {
    Bytes b;
    b.u8(0x45).u8(tos).u16(uint32_t(20 + l4.size())).u16(1).u16(fragment).u8(64).u8(protocol).u16(0);
    b.raw(src).raw(dst).raw(l4);
    return b.str();
}

inline std::string ipv6(uint8_t next, const std::string& src, const std::string& dst, const std::string& rest,
                        uint8_t trafficClass = 0) {
    Bytes b;
    b.u8(0x60 | (trafficClass >> 4)).u8(uint8_t(trafficClass << 4)).u16(0).u16(uint32_t(rest.size())).u8(next).u8(64);
    b.raw(src).raw(dst).raw(rest);
    return b.str();
}

inline std::string v6addr(uint8_t first, uint8_t last) {
    std::string a(16, '\0');
    a[0] = char(first);
    a[1] = char(0x0d);
    a[2] = char(0xb8);
    a[15] = char(last);
    return a;
}

inline const std::string kMacs = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb", 12);

inline std::string ethernet(uint16_t type, const std::string& payload, int vlan = -1) {
    Bytes b;
    b.raw(kMacs);
    if (vlan >= 0) b.u16(0x8100).u16(uint32_t(vlan));
    b.u16(type).raw(payload);
    return b.str();
}

// 802.3 with an LLC/SNAP header of the given OUI carrying `type`.
inline std::string snap(uint32_t oui, uint16_t type, const std::string& payload) {
    Bytes b;
    b.raw(kMacs).u16(uint32_t(8 + payload.size())).u8(0xAA).u8(0xAA).u8(0x03);
    b.u8(oui >> 16).u8(oui >> 8).u8(oui).u16(type).raw(payload);
    return b.str();
}

}  // namespace sflow
