#include "agentlib/flow/SFlowAggregation.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agentlib/core/PacketWriter.h"

namespace {

// The flow record of a decoder record, after its datagram header.
NetFlowV5Flow flowOf(const NetFlowV5Record& record) {
    return NetFlowV5Flow::fromWire(record.bytes + NetFlowV5Header::kSize);
}

}  // namespace

SFlowAggregation::Key SFlowAggregation::keyOf(const NetFlowV5Flow& flow) {
    return Key{flow.srcaddr, flow.dstaddr, flow.srcport, flow.dstport, flow.prot};
}

bool SFlowAggregation::isNew(const NetFlowV5Record& record) const {
    return m_flows.find(keyOf(flowOf(record))) == m_flows.end();
}

void SFlowAggregation::add(const NetFlowV5Record& record) {
    const NetFlowV5Flow flow = flowOf(record);
    auto [it, inserted] = m_flows.try_emplace(keyOf(flow), flow);
    if (inserted) return;
    NetFlowV5Flow& stored = it->second;
    stored.dPkts += flow.dPkts;
    stored.dOctets += flow.dOctets;
    stored.last = flow.last;
    stored.tcpFlags |= flow.tcpFlags;
}

void SFlowAggregation::flush(uint64_t& flowSequence, uint32_t seconds, uint32_t micros, const Send& send) {
    if (m_flows.empty()) return;
    // The table is hashed on the five-tuple; only here, once per period, is
    // the text order of the keys needed.
    std::vector<std::pair<std::string, const NetFlowV5Flow*>> ordered;
    ordered.reserve(m_flows.size());
    for (const auto& [key, flow] : m_flows) ordered.emplace_back(flow.key(), &flow);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string datagram;
    uint32_t placed = 0;
    auto bytes = [&] { return reinterpret_cast<uint8_t*>(datagram.data()); };
    auto start = [&] {
        datagram.assign(kDatagramSize, '\0');
        placed = 0;
    };
    auto finish = [&] {
        NetFlowV5Header header;
        header.count = static_cast<uint16_t>(placed);
        header.sysUptimeMs = (seconds % 86400) * 1000;
        header.unixSecs = seconds;
        header.unixNsecs = micros * 1000;
        header.flowSequence = static_cast<uint32_t>(flowSequence);
        PacketWriter out(bytes(), kHeaderSize);
        header.write(out);
        flowSequence += placed;
        send(datagram, placed);
    };
    start();
    for (const auto& [key, flow] : ordered) {
        if (placed == kMaxRecords) {
            finish();
            start();
        }
        PacketWriter out(bytes() + kHeaderSize + NetFlowV5Flow::kSize * placed, NetFlowV5Flow::kSize);
        flow->write(out);
        ++placed;
    }
    finish();
    m_flows.clear();
}
