#include "agentlib/flow/SFlowAggregation.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr size_t kFlowAt = 24;  // the flow record within a decoder record

}  // namespace

NetFlowV5Flow NetFlowV5Flow::fromWire(const uint8_t* p) {
    NetFlowV5Flow f;
    f.srcaddr = get32(p);
    f.dstaddr = get32(p + 4);
    f.nexthop = get32(p + 8);
    f.input = get16(p + 12);
    f.output = get16(p + 14);
    f.dPkts = get32(p + 16);
    f.dOctets = get32(p + 20);
    f.first = get32(p + 24);
    f.last = get32(p + 28);
    f.srcport = get16(p + 32);
    f.dstport = get16(p + 34);
    f.pad1 = p[36];
    f.tcpFlags = p[37];
    f.prot = p[38];
    f.tos = p[39];
    f.srcAs = get16(p + 40);
    f.dstAs = get16(p + 42);
    f.srcMask = p[44];
    f.dstMask = p[45];
    f.pad2 = get16(p + 46);
    return f;
}

void NetFlowV5Flow::toWire(uint8_t* p) const {
    put32(p, srcaddr);
    put32(p + 4, dstaddr);
    put32(p + 8, nexthop);
    put16(p + 12, input);
    put16(p + 14, output);
    put32(p + 16, dPkts);
    put32(p + 20, dOctets);
    put32(p + 24, first);
    put32(p + 28, last);
    put16(p + 32, srcport);
    put16(p + 34, dstport);
    p[36] = pad1;
    p[37] = tcpFlags;
    p[38] = prot;
    p[39] = tos;
    put16(p + 40, srcAs);
    put16(p + 42, dstAs);
    p[44] = srcMask;
    p[45] = dstMask;
    put16(p + 46, pad2);
}

std::string NetFlowV5Flow::key() const {
    return std::to_string(srcaddr) + "-" + std::to_string(dstaddr) + "-" + std::to_string(srcport) + "-" +
           std::to_string(dstport) + "-" + std::to_string(prot);
}

SFlowAggregation::Key SFlowAggregation::keyOf(const uint8_t* p) {
    return Key{get32(p), get32(p + 4), get16(p + 32), get16(p + 34), p[38]};
}

bool SFlowAggregation::isNew(const NetFlowV5Record& record) const {
    return m_flows.find(keyOf(record.bytes + kFlowAt)) == m_flows.end();
}

void SFlowAggregation::add(const NetFlowV5Record& record) {
    const uint8_t* wire = record.bytes + kFlowAt;
    auto [it, inserted] = m_flows.try_emplace(keyOf(wire));
    if (inserted) {
        it->second = NetFlowV5Flow::fromWire(wire);
        return;
    }
    NetFlowV5Flow& stored = it->second;
    stored.dPkts += get32(wire + 16);
    stored.dOctets += get32(wire + 20);
    stored.last = get32(wire + 28);
    stored.tcpFlags |= wire[37];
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
    auto start = [&] {
        datagram.assign(kDatagramSize, '\0');
        auto* h = reinterpret_cast<uint8_t*>(datagram.data());
        put16(h, 5);
        put32(h + 4, (seconds % 86400) * 1000);
        put32(h + 8, seconds);
        put32(h + 12, micros * 1000);
        put32(h + 16, static_cast<uint32_t>(flowSequence));
        placed = 0;
    };
    auto finish = [&] {
        auto* h = reinterpret_cast<uint8_t*>(datagram.data());
        put16(h + 2, placed);
        flowSequence += placed;
        send(datagram, placed);
    };
    start();
    for (const auto& [key, flow] : ordered) {
        if (placed == kMaxRecords) {
            finish();
            start();
        }
        flow->toWire(reinterpret_cast<uint8_t*>(datagram.data()) + kHeaderSize + NetFlowV5Flow::kSize * placed);
        ++placed;
    }
    finish();
    m_flows.clear();
}
