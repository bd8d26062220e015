// The sFlow road without the actors: the decoder's two passes over a
// 1,400-byte datagram of 8 flow samples, the merge of decoded samples into
// a device's aggregation table, and the flush of 100,000 flows into
// 1,464-byte NetFlow v5 datagrams.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agentlib/flow/SFlowAggregation.h"
#include "agentlib/flow/SFlowDecoder.h"
#include "sflow_datagrams.h"

namespace {

// Eight samples at a sampling rate of 1,000 from agent 10.9.9.9.
std::string datagram(uint32_t first) { return flowbench::sflowDatagram(0x0A090909, first, 8, 1000); }

void BM_DecodeDatagram(benchmark::State& state) {
    const std::string d = datagram(1);
    std::vector<NetFlowV5Record> records;
    SFlowDecoder decoder;
    for (auto _ : state) {
        SFlowSampleContext context{};
        context.datagram = reinterpret_cast<const uint8_t*>(d.data());
        context.length = uint32_t(d.size());
        context.sourceAddressType = 1;
        const uint32_t n = decoder.decode(context, nullptr);
        records.assign(n, NetFlowV5Record{});
        benchmark::DoNotOptimize(decoder.decode(context, records.data()));
    }
    state.counters["bytes"] = double(d.size());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DecodeDatagram);

// Decoded records of `flows` distinct five-tuples, each sampled `repeat` times.
std::vector<NetFlowV5Record> decoded(uint32_t flows, uint32_t repeat) {
    std::vector<NetFlowV5Record> all;
    SFlowDecoder decoder;
    for (uint32_t r = 0; r < repeat; ++r) {
        for (uint32_t f = 0; f < flows; f += 8) {
            const std::string d = datagram(f);
            SFlowSampleContext context{};
            context.datagram = reinterpret_cast<const uint8_t*>(d.data());
            context.length = uint32_t(d.size());
            std::vector<NetFlowV5Record> records(decoder.decode(context, nullptr));
            decoder.decode(context, records.data());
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
