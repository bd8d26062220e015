#pragma once
// The NetFlow v5 export format as the sFlow road writes it: the 24-byte
// datagram header and the 48-byte flow record, every multi-byte field in
// network byte order on the wire. The decoder builds one-record datagrams
// from sFlow samples, the aggregation merges records and writes datagrams of
// up to 30; both write the wire form here.

#include <cstddef>
#include <cstdint>
#include <string>

class PacketWriter;

// The datagram header in host byte order; engine type, engine id and the
// sampling interval are always 0 (receivers scale by the multiplier the
// collector sends beside the records).
struct NetFlowV5Header {
    static constexpr size_t kSize = 24;

    uint16_t count = 0;
    uint32_t sysUptimeMs = 0, unixSecs = 0, unixNsecs = 0, flowSequence = 0;

    void write(PacketWriter& out) const;
};

// One flow record in host byte order.
struct NetFlowV5Flow {
    static constexpr size_t kSize = 48;

    uint32_t srcaddr = 0, dstaddr = 0, nexthop = 0;
    uint16_t input = 0, output = 0;
    uint32_t dPkts = 0, dOctets = 0, first = 0, last = 0;
    uint16_t srcport = 0, dstport = 0;
    uint8_t pad1 = 0, tcpFlags = 0, prot = 0, tos = 0;
    uint16_t srcAs = 0, dstAs = 0;
    uint8_t srcMask = 0, dstMask = 0;
    uint16_t pad2 = 0;

    // From kSize bytes of wire form.
    static NetFlowV5Flow fromWire(const uint8_t* bytes);
    void write(PacketWriter& out) const;
    // "srcaddr-dstaddr-srcport-dstport-prot", addresses as unsigned numbers.
    std::string key() const;
};
