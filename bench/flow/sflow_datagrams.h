#pragma once
// sFlow v5 datagrams the flow benchmarks offer: flow samples of one
// Ethernet + IPv4 + TCP packet header each (84 bytes sampled, 30 bytes of
// payload), so 8 samples make a 1,404-byte datagram; and the count of what
// came out of the collector for them (NetFlow v5 records).

#include <cstdint>
#include <string>

namespace flowbench {

// Big-endian XDR fields, as sFlow writes them.
class Xdr {
public:
    Xdr& u8(uint32_t v) {
        s.push_back(char(v));
        return *this;
    }
    Xdr& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    Xdr& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    Xdr& raw(const std::string& b) {
        s += b;
        return *this;
    }
    std::string s;
};

// The sampled packet of conversation i.
inline std::string sampledPacket(uint32_t i) {
    Xdr p;
    p.raw(std::string(12, '\x02')).u16(0x0800);
    p.u8(0x45).u8(0).u16(1500).u16(1).u16(0).u8(64).u8(6).u16(0).u32(0x0A000000 + i).u32(0x0A640001);
    p.u16(10000 + i).u16(443).u32(1).u32(0).u8(0x50).u8(0x10).u16(65535).u16(0).u16(0);
    p.s.resize(84, '\0');
    return p.s;
}

// One flow sample (sequence i) of conversation i with a raw header record
// and an extended switch record.
inline std::string flowSample(uint32_t i, uint32_t samplingRate) {
    Xdr header;
    const std::string bytes = sampledPacket(i);
    header.u32(1).u32(1518).u32(4).u32(uint32_t(bytes.size())).raw(bytes);
    Xdr records;
    records.u32(1).u32(uint32_t(header.s.size())).raw(header.s);
    records.u32(1001).u32(16).u32(10).u32(0).u32(20).u32(0);
    Xdr body;
    body.u32(i).u32(7).u32(samplingRate).u32(100000).u32(0).u32(3).u32(4).u32(2).raw(records.s);
    return Xdr().u32(1).u32(uint32_t(body.s.size())).raw(body.s).s;
}

// A v5 datagram from the IPv4 agent `agent` with `samples` flow samples of
// conversations first, first + 1, ...
inline std::string sflowDatagram(uint32_t agent, uint32_t first, uint32_t samples, uint32_t samplingRate) {
    Xdr d;
    d.u32(5).u32(1).u32(agent).u32(0).u32(1).u32(1000).u32(samples);
    for (uint32_t i = 0; i < samples; ++i) d.raw(flowSample(first + i, samplingRate));
    return d.s;
}

// The first source port of the conversations a benchmark sends only to push
// a receiver's held records out (conversation i has source port 10000 + i);
// their records are not counted.
constexpr uint32_t kSweepSourcePorts = 11000;

// The packets a NetFlow v5 datagram's records stand for (their dPkts), the
// sweeping conversations left out; 0 for any other datagram.
inline int64_t v5Packets(const std::string& d) {
    auto u16 = [&](size_t at) { return (uint32_t(uint8_t(d[at])) << 8) | uint8_t(d[at + 1]); };
    if (d.size() < 24 || u16(0) != 5) return 0;
    int64_t packets = 0;
    for (size_t at = 24; at + 48 <= d.size() && at < 24 + 48 * size_t(u16(2)); at += 48) {
        if (u16(at + 32) < kSweepSourcePorts) packets += int64_t((u16(at + 16) << 16) | u16(at + 18));
    }
    return packets;
}

}  // namespace flowbench
