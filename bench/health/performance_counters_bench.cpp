// The cost of the health paths' counter reads, which run every few seconds:
// one performance sample of the agent's own process (what each agent's
// report takes every 10 s) and one collection and rendering of the five
// machine counter sets (what the machine diagnostics take per ping; the
// process sets scan /proc for their instance by argv[0]).

#include <benchmark/benchmark.h>

#include <string>

#include "agentlib/health/PerformanceStatsImpl.h"
#include "platform/PdhCounterSet.h"

namespace {

void performanceSample(benchmark::State& state) {
    PerformanceStatsImpl stats;
    for (auto _ : state) {
        auto report = stats.makeReport();
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(performanceSample);

void fiveCounterSets(benchmark::State& state) {
    // This benchmark's own process stands in for the agent's.
    auto sets = machineCounterSets("KestoWatchdogService", "bench_health_performance_counters");
    for (auto _ : state) {
        std::size_t length = 0;
        for (auto& set : sets) {
            set->collect();
            length += set->formattedValue().size();
        }
        benchmark::DoNotOptimize(length);
    }
}
BENCHMARK(fiveCounterSets);

} // namespace
