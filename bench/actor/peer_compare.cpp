// The actor workloads of bench_actor_actor on this runtime and on a peer
// runtime (the C++ Actor Framework) in one program: the same messages, the
// same thread counts, each batch timed until every message was handled. The
// peer runs twice, with its default work-stealing scheduler and with its
// work-sharing one. Each round runs all three once, each round starting one
// further on, so all see the same machine load, and the medians are compared.
//
//   bench_actor_peer_compare [rounds] [part of a workload's name]
//   (default 10 rounds, every workload)

#include <caf/all.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/BenchTiming.h"
#include "caf_workloads.h"
#include "kesto_workloads.h"

namespace {

using namespace kestobench;

// This runtime, the peer stealing, the peer sharing: the order of the columns.
constexpr int kRuntimes = 3;
constexpr const char* kRuntimeNames[kRuntimes] = {"Kesto", "CAF stealing", "CAF sharing"};
using Runs = std::array<std::function<double()>, kRuntimes>;
using Figures = std::array<double, kRuntimes>;

// Calls run(runtime) for every runtime, starting with the one the round
// names, so that over the rounds none is always first or always last.
template <class Run>
void inTurn(int round, const Run& run) {
    for (int i = 0; i < kRuntimes; ++i) run((round + i) % kRuntimes);
}

// The lowest ratio of all rows, against which peer policy and on which
// workload: the figure the goal of staying at or above 1.0x reads.
struct Lowest {
    double ratio = 0;
    std::string where;
};
Lowest g_lowest;

void noteRatio(double ratio, const std::string& name, int peer) {
    if (g_lowest.where.empty() || ratio < g_lowest.ratio) {
        g_lowest.ratio = ratio;
        g_lowest.where = name + ", against " + kRuntimeNames[peer];
    }
}

// Rates in millions a second; the ratios are this runtime's rate over each
// peer policy's.
void printRow(const std::string& name, const Figures& rates, int decimals) {
    std::printf("| %-57s | %8.*f M/s | %8.*f M/s | %8.*f M/s | %5.2fx | %5.2fx |\n", name.c_str(), decimals,
                rates[0], decimals, rates[1], decimals, rates[2], rates[0] / rates[1], rates[0] / rates[2]);
    std::fflush(stdout);
    for (int peer = 1; peer < kRuntimes; ++peer) noteRatio(rates[0] / rates[peer], name, peer);
}

void printHeader() {
    std::printf("| %-57s | %12s | %12s | %12s | %6s | %6s |\n", "workload", kRuntimeNames[0], kRuntimeNames[1],
                kRuntimeNames[2], "vs st.", "vs sh.");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(59, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(14, '-').c_str(), std::string(8, '-').c_str(),
                std::string(8, '-').c_str());
}

// Workloads whose name holds this text run; empty: all.
std::string g_only;
bool selected(const std::string& name) { return name.find(g_only) != std::string::npos; }

// Runs every runtime `rounds` times, taking turns, and prints the medians.
void compare(const std::string& name, int rounds, double items, const Runs& runs) {
    if (!selected(name)) return;
    std::array<std::vector<double>, kRuntimes> times;
    for (int round = 0; round < rounds; ++round) {
        inTurn(round, [&](int runtime) { times[runtime].push_back(runs[runtime]()); });
    }
    Figures rates{};
    for (int runtime = 0; runtime < kRuntimes; ++runtime) rates[runtime] = items / median(times[runtime]) / 1e6;
    printRow(name, rates, 2);
}

const char* variantName(Build build, Route route) {
    if (build == Build::Shared) return route == Route::Raw ? "shared message, raw receive" : "shared message, handlers";
    return route == Route::Raw ? "new message per send, raw receive" : "new message per send, handlers";
}

// The peer's systems: one with a thread per processor and one with a single
// thread (for ping-pong), under each policy.
struct PeerRuntimes {
    PeerRuntime stealing;
    PeerRuntime sharing;
    PeerRuntime stealingOneThread;
    PeerRuntime sharingOneThread;
};

void compareSpawning(int rounds, PeerRuntimes& peers) {
    if (!selected("spawn + stop 20,000 children")) return;
    const int64_t batch = 20000;
    KestoChurn ours(batch);
    PeerChurn stealing(peers.stealing.system(), batch);
    PeerChurn sharing(peers.sharing.system(), batch);
    // Each runtime's first batch is its cold one, whichever went before.
    Figures cold{batch / ours.run() / 1e6, batch / stealing.run() / 1e6, batch / sharing.run() / 1e6};
    printRow("spawn + stop 20,000 children, first batch", cold, 3);
    compare("spawn + stop 20,000 children, warm", rounds, batch,
            {[&] { return ours.run(); }, [&] { return stealing.run(); }, [&] { return sharing.run(); }});
}

void compareTelling(int rounds, PeerRuntimes& peers) {
    for (int producers : {1, 8}) {
        const int64_t total = producers == 1 ? 100000 : 1000000;
        const int64_t perProducer = total / producers;
        const std::string prefix = producers == 1 ? "1 producer -> 1 actor, " : "8 producers -> 1 actor, ";
        for (Build build : {Build::Shared, Build::PerSend}) {
            for (Route route : {Route::Raw, Route::Handlers}) {
                KestoFanIn ours(producers, build, route);
                PeerFanIn stealing(peers.stealing.system(), producers, build);
                PeerFanIn sharing(peers.sharing.system(), producers, build);
                compare(prefix + variantName(build, route), rounds, static_cast<double>(total),
                        {[&] { return ours.run(perProducer); }, [&] { return stealing.run(perProducer); },
                         [&] { return sharing.run(perProducer); }});
            }
        }
    }
}

void comparePingPong(int rounds, PeerRuntimes& peers) {
    for (Build build : {Build::Shared, Build::PerSend}) {
        for (Route route : {Route::Raw, Route::Handlers}) {
            const int64_t trips = 100000;
            KestoPingPong ours(build, route);
            PeerPingPong stealing(peers.stealingOneThread.system(), build);
            PeerPingPong sharing(peers.sharingOneThread.system(), build);
            compare(std::string("ping-pong, one thread, ") + variantName(build, route), rounds, trips,
                    {[&] { return ours.run(trips); }, [&] { return stealing.run(trips); },
                     [&] { return sharing.run(trips); }});
        }
    }
}

void compareQueuedMemory(int rounds, PeerRuntimes& peers) {
    if (!selected("1,000,000 new messages queued")) return;
    const int64_t count = 1000000;
    auto queue = [&](int runtime) {
        if (runtime == 0) return kestoQueuedMemory(count);
        return peerQueuedMemory(runtime == 1 ? peers.stealing.system() : peers.sharing.system(), count);
    };
    // Given back to the system, the pages freed at the top of the heap are
    // faulted in again, cleared, by the next round, at several times the
    // cost of building the messages; whether that happens to one side
    // depends on what the others left above it. The first round is timed
    // apart: run alone it is on pages new to the process, after the other
    // workloads partly on what they left. The heap then keeps what it
    // frees, and the later rounds compare all sides on pages they have
    // used before.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::array<QueuedMemory, kRuntimes> first;
    std::array<std::vector<double>, kRuntimes> bytes, seconds;
    for (int runtime = 0; runtime < kRuntimes; ++runtime) {
        first[runtime] = queue(runtime);
        bytes[runtime].push_back(first[runtime].bytesPerMessage);
    }
    for (int round = 1; round < std::max(rounds, 3); ++round) {
        inTurn(round, [&](int runtime) {
            QueuedMemory result = queue(runtime);
            bytes[runtime].push_back(result.bytesPerMessage);
            seconds[runtime].push_back(result.enqueueSeconds);
        });
    }
    Figures medianBytes{}, medianSeconds{};
    for (int runtime = 0; runtime < kRuntimes; ++runtime) {
        medianBytes[runtime] = median(bytes[runtime]);
        medianSeconds[runtime] = median(seconds[runtime]);
    }
    std::printf("\n1,000,000 new messages queued behind a busy actor, heap per message: Kesto %.0f B, CAF stealing "
                "%.0f B, CAF sharing %.0f B (memory ratio %.2fx / %.2fx)\n",
                medianBytes[0], medianBytes[1], medianBytes[2], medianBytes[0] / medianBytes[1],
                medianBytes[0] / medianBytes[2]);
    std::printf("  enqueued in the first round: Kesto %.2f s, CAF stealing %.2f s, CAF sharing %.2f s "
                "(rate ratio %.2fx / %.2fx)\n",
                first[0].enqueueSeconds, first[1].enqueueSeconds, first[2].enqueueSeconds,
                first[1].enqueueSeconds / first[0].enqueueSeconds, first[2].enqueueSeconds / first[0].enqueueSeconds);
    std::printf("  enqueued on pages used before: Kesto %.3f s, CAF stealing %.3f s, CAF sharing %.3f s "
                "(rate ratio %.2fx / %.2fx, median of %zu)\n",
                medianSeconds[0], medianSeconds[1], medianSeconds[2], medianSeconds[1] / medianSeconds[0],
                medianSeconds[2] / medianSeconds[0], seconds[0].size());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (argc > 2) g_only = argv[2];
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    ensureSystem();
    PeerRuntimes peers{PeerRuntime(PeerPolicy::Stealing, threads), PeerRuntime(PeerPolicy::Sharing, threads),
                       PeerRuntime(PeerPolicy::Stealing, 1), PeerRuntime(PeerPolicy::Sharing, 1)};

    std::printf("%d processors, %d rounds taken in turn by Kesto and CAF under its two scheduler policies, medians; "
                "ratio = this runtime's rate / the peer's (vs st. = against stealing, vs sh. = against sharing); "
                "load %.2f\n\n",
                threads, rounds, loadAverage());
    printHeader();
    // Spawning first: its first batch is each runtime's cold one.
    compareSpawning(rounds, peers);
    compareTelling(rounds, peers);
    comparePingPong(rounds, peers);
    if (!g_lowest.where.empty()) {
        std::printf("\nlowest ratio %.2fx: %s\n", g_lowest.ratio, g_lowest.where.c_str());
    }
    compareQueuedMemory(rounds, peers);
    std::printf("\nload at the end %.2f\n", loadAverage());
    shutdownActorSystem();
    awaitActorSystem();
    return 0;
}
