#pragma once
// One exporter's sFlow samples merged per five-tuple between two flushes,
// and the flush that writes them out as NetFlow v5 datagrams of 1,464 bytes
// (room for 30 records), in the text order of the flows' keys. Free of
// actors: the caller owns the table (in the device record), the clock and
// what happens to each datagram.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "agentlib/flow/NetFlowV5.h"
#include "agentlib/flow/SFlowDecoder.h"

class SFlowAggregation {
public:
    static constexpr size_t kDatagramSize = 1464;
    static constexpr size_t kHeaderSize = NetFlowV5Header::kSize;
    static constexpr size_t kMaxRecords = 30;

    using Send = std::function<void(const std::string& datagram, uint32_t records)>;

    // Whether `record`'s flow would be a new entry: the caller flushes a
    // full table before adding one.
    bool isNew(const NetFlowV5Record& record) const;
    // Merges a usable record: packets and octets summed (wrapping at 2^32),
    // the later Last, the flags ORed; the first record's other fields stay.
    void add(const NetFlowV5Record& record);

    size_t size() const { return m_flows.size(); }
    bool empty() const { return m_flows.empty(); }
    void clear() { m_flows.clear(); }

    // Hands every flow to `send` in datagrams of at most 30 records, stamped
    // with `seconds` and `micros` and numbered from the low 32 bits of
    // `flowSequence`, which grows by each datagram's record count; then
    // empties the table.
    void flush(uint64_t& flowSequence, uint32_t seconds, uint32_t micros, const Send& send);

private:
    struct Key {
        uint32_t src, dst;
        uint16_t sport, dport;
        uint8_t prot;
        bool operator==(const Key& o) const {
            return src == o.src && dst == o.dst && sport == o.sport && dport == o.dport && prot == o.prot;
        }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            uint64_t h = (uint64_t(k.src) << 32) ^ k.dst;
            h ^= (uint64_t(k.sport) << 24) ^ (uint64_t(k.dport) << 8) ^ k.prot;
            h *= 0x9E3779B97F4A7C15ull;
            return static_cast<size_t>(h ^ (h >> 29));
        }
    };
    static Key keyOf(const NetFlowV5Flow& flow);

    std::unordered_map<Key, NetFlowV5Flow, KeyHash> m_flows;
};
