// The sFlow road without the actors: decodeDatagram's two passes over a
// 1,400-byte datagram of 8 flow samples, the merge of decoded samples into
// a device's aggregation table, and the flush of 100,000 flows into
// 1,464-byte NetFlow v5 datagrams.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agentlib/flow/SFlowAggregation.h"
#include "agentlib/flow/SFlowDecoder.h"

namespace {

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

// Ethernet + IPv4 + TCP and 30 bytes of payload: 8 samples make 1,404 bytes.
std::string packet(uint32_t i) {
    Xdr p;
    p.raw(std::string(12, '\x02')).u16(0x0800);
    p.u8(0x45).u8(0).u16(1500).u16(1).u16(0).u8(64).u8(6).u16(0).u32(0x0A000000 + i).u32(0x0A640001);
    p.u16(10000 + i).u16(443).u32(1).u32(0).u8(0x50).u8(0x10).u16(65535).u16(0).u16(0);
    p.s.resize(84, '\0');
    return p.s;
}

std::string flowSample(uint32_t i) {
    Xdr header;
    const std::string bytes = packet(i);
    header.u32(1).u32(1518).u32(4).u32(uint32_t(bytes.size())).raw(bytes);
    Xdr records;
    records.u32(1).u32(uint32_t(header.s.size())).raw(header.s);
    records.u32(1001).u32(16).u32(10).u32(0).u32(20).u32(0);
    Xdr body;
    body.u32(i).u32(7).u32(1000).u32(100000).u32(0).u32(3).u32(4).u32(2).raw(records.s);
    return Xdr().u32(1).u32(uint32_t(body.s.size())).raw(body.s).s;
}

std::string datagram(uint32_t first) {
    Xdr d;
    d.u32(5).u32(1).u32(0x0A090909).u32(0).u32(1).u32(1000).u32(8);
    for (uint32_t i = 0; i < 8; ++i) d.raw(flowSample(first + i));
    return d.s;
}

void BM_DecodeDatagram(benchmark::State& state) {
    const std::string d = datagram(1);
    std::vector<NetFlowV5Record> records;
    for (auto _ : state) {
        SFlowSampleContext context{};
        context.datagram = reinterpret_cast<const uint8_t*>(d.data());
        context.length = uint32_t(d.size());
        context.sourceAddressType = 1;
        const uint32_t n = decodeDatagram(context, nullptr);
        records.assign(n, NetFlowV5Record{});
        benchmark::DoNotOptimize(decodeDatagram(context, records.data()));
    }
    state.counters["bytes"] = double(d.size());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DecodeDatagram);

// Decoded records of `flows` distinct five-tuples, each sampled `repeat` times.
std::vector<NetFlowV5Record> decoded(uint32_t flows, uint32_t repeat) {
    std::vector<NetFlowV5Record> all;
    for (uint32_t r = 0; r < repeat; ++r) {
        for (uint32_t f = 0; f < flows; f += 8) {
            const std::string d = datagram(f);
            SFlowSampleContext context{};
            context.datagram = reinterpret_cast<const uint8_t*>(d.data());
            context.length = uint32_t(d.size());
            std::vector<NetFlowV5Record> records(decodeDatagram(context, nullptr));
            decodeDatagram(context, records.data());
            all.insert(all.end(), records.begin(), records.end());
        }
    }
    return all;
}

// Samples merged per second: 1,000 conversations sampled 100 times each.
void BM_Aggregate(benchmark::State& state) {
    const std::vector<NetFlowV5Record> records = decoded(1000, 100);
    for (auto _ : state) {
        SFlowAggregation table;
        for (const NetFlowV5Record& r : records) {
            if (r.usable()) table.add(r);
        }
        benchmark::DoNotOptimize(table.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(records.size()));
}
BENCHMARK(BM_Aggregate)->Unit(benchmark::kMillisecond);

// One flush of 100,000 flows: text order, 3,334 datagrams of 1,464 bytes.
void BM_Flush100k(benchmark::State& state) {
    const std::vector<NetFlowV5Record> records = decoded(100000, 1);
    uint64_t sequence = 0;
    size_t datagrams = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SFlowAggregation table;
        for (const NetFlowV5Record& r : records) table.add(r);
        state.ResumeTiming();
        table.flush(sequence, 1700000000, 0, [&](const std::string& d, uint32_t) {
            benchmark::DoNotOptimize(d.data());
            ++datagrams;
        });
    }
    state.counters["datagrams"] = benchmark::Counter(double(datagrams), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Flush100k)->Unit(benchmark::kMillisecond);

}  // namespace
