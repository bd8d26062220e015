// Throughput of the actor runtime: telling, ping-pong, fan-in, child churn,
// and the memory of a receive timeout under message churn. Each telling
// workload runs with one shared pre-built message and with a message built
// for every send, through the raw receive and through the typed handlers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "kesto_workloads.h"
#include "../support/BenchSmoke.h"

namespace {

using namespace kestobench;

Build buildOf(const benchmark::State& state) { return state.range(1) ? Build::PerSend : Build::Shared; }
Route routeOf(const benchmark::State& state) { return state.range(2) ? Route::Handlers : Route::Raw; }

void label(benchmark::State& state) {
    state.SetLabel(std::string(state.range(1) ? "new message per send" : "shared message") +
                   (state.range(2) ? ", handlers" : ", raw receive"));
}

void variants(benchmark::internal::Benchmark* bench, int64_t count) {
    for (int64_t build : {0, 1}) {
        for (int64_t route : {0, 1}) bench->Args({count, build, route});
    }
    bench->UseManualTime()->Unit(benchmark::kMillisecond);
}

// One producer thread tells one actor on "default".
// Beside the rate: the producers' processor time per message (median of
// the iterations), which a busy machine distorts much less.
void runFanIn(benchmark::State& state, int producers) {
    KestoFanIn workload(producers, buildOf(state), routeOf(state));
    std::vector<double> cpuNs;
    for (auto _ : state) {
        state.SetIterationTime(workload.run(state.range(0)));
        cpuNs.push_back(workload.producerCpuNsPerMessage());
    }
    std::nth_element(cpuNs.begin(), cpuNs.begin() + static_cast<long>(cpuNs.size() / 2), cpuNs.end());
    state.counters["producer_cpu_ns"] = cpuNs.empty() ? 0 : cpuNs[cpuNs.size() / 2];
    state.SetItemsProcessed(state.iterations() * producers * state.range(0));
    label(state);
}

void BM_OneProducerOneActor(benchmark::State& state) { runFanIn(state, 1); }
BENCHMARK(BM_OneProducerOneActor)->Apply([](auto* bench) { variants(bench, 100000); });

// Eight producer threads tell one actor; nothing may be lost (thread start
// included).
void BM_EightProducersOneActor(benchmark::State& state) { runFanIn(state, 8); }
BENCHMARK(BM_EightProducersOneActor)->Apply([](auto* bench) { variants(bench, 125000); });

// Two actors on a one-thread dispatcher bounce one message.
void BM_PingPongOneThread(benchmark::State& state) {
    KestoPingPong workload(buildOf(state), routeOf(state));
    for (auto _ : state) state.SetIterationTime(workload.run(state.range(0)));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    label(state);
}
BENCHMARK(BM_PingPongOneThread)->Apply([](auto* bench) { variants(bench, 100000); });

// 100 pairs of actors on "default" bounce a shared message each: the run
// queue of a pool with many cells waiting, one message per run.
void BM_ManyPairsOnePool(benchmark::State& state) {
    KestoManyPairs workload(static_cast<int>(state.range(0)));
    const int64_t tripsPerPair = 2000;
    // Processor time of the whole process per round trip: the pool's lock
    // and wake-ups show there even when the wall clock is lost in the noise
    // of a busy machine.
    const int64_t cpuBefore = processCpuNs();
    for (auto _ : state) state.SetIterationTime(workload.run(tripsPerPair));
    state.counters["cpu_ns_per_trip"] = static_cast<double>(processCpuNs() - cpuBefore) /
                                        static_cast<double>(state.iterations() * state.range(0) * tripsPerPair);
    state.SetItemsProcessed(state.iterations() * state.range(0) * tripsPerPair);
}
BENCHMARK(BM_ManyPairsOnePool)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// A parent creates, watches and stops children. The first batch of the
// workload is reported apart: it is where the allocator first grows.
void BM_ChildCreateStop(benchmark::State& state) {
    KestoChurn workload(state.range(0));
    double first = -1;
    for (auto _ : state) {
        double seconds = workload.run();
        if (first < 0) first = seconds;
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["first_batch_ms"] = first * 1000;
    state.counters["cells_back_to_baseline"] = workload.backToBaseline() ? 1 : 0;
}
BENCHMARK(BM_ChildCreateStop)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

// 1,000,000 newly built messages queued behind a busy actor: heap per queued
// message and the time the telling took.
void BM_QueuedMessageMemory(benchmark::State& state) {
    QueuedMemory result;
    for (auto _ : state) {
        result = kestoQueuedMemory(state.range(0));
        state.SetIterationTime(result.enqueueSeconds);
    }
    state.counters["bytes_per_message"] = result.bytesPerMessage;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueuedMessageMemory)
    ->Arg(1000000)
    ->Iterations(fullOrSmoke(3, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One message at a time to an actor with a 600 s receive timeout: every
// message re-arms the timeout. Reports the growth of resident memory.
class Echo : public Actor {
public:
    using Actor::receive;
    void preStart() override { cell()->setReceiveTimeout(600000); }
    void receive(std::shared_ptr<Message const> const& message) override { tell(sender(), message, self()); }
};

void BM_ReceiveTimeoutChurnRss(benchmark::State& state) {
    ensureSystem();
    Countdown countdown;
    std::atomic<int64_t> remaining{0};
    ActorRef echo = spawnDetached(Props::props<Echo>(), "Echo", defaultDispatcher());
    ActorRef driver = spawnDetached(
        Props([&] { return static_cast<Actor*>(new Bouncer(&countdown, &remaining, Build::Shared, Route::Raw)); }),
        "Driver", makeDispatcher(-1, "driver"));
    MessagePtr message = payload();
    const int64_t messages = state.range(0);
    long before = rssKb();
    size_t pendingBefore = ActorCell::timer()->pending();
    for (auto _ : state) {
        countdown.arm(messages);
        remaining.store(messages);
        echo->tell(driver, message);
        countdown.wait();
    }
    state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
    state.counters["timer_tasks_added"] = static_cast<double>(ActorCell::timer()->pending() - pendingBefore);
    state.SetItemsProcessed(state.iterations() * messages);
    stopAndAwait(echo);
    stopAndAwait(driver);
}
BENCHMARK(BM_ReceiveTimeoutChurnRss)
    ->Arg(fullOrSmoke(1000000, 100000))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
