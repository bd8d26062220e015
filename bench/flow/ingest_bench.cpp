// Flow ingest beside nfcapd: one paced sender offers NetFlow v5 datagrams of
// 30 records (1,464 bytes) at rising rate steps, alternately to the
// collector (through the real UDP service and bound session, device
// approved and unlimited, and the real new-cluster forwarder, which batches,
// gzips and sends every datagram as a FlowRaw over TLS to the test cloud as
// its cluster) and to nfcapd (parses every record and writes it to its
// files). Both ask for a 4 MiB receive buffer. A step is loss-free when
// every datagram reached the cluster (the collector) or the socket dropped
// none (nfcapd, /proc/net/udp: what it reads it stores). Reports the
// loss-free rate of each (the highest step clean at it and every lower
// step), per round, and the ratio of their medians, with
// UdpBoundSession.window-size 8 and 1.
//
// Needs nfcapd (nfdump); KESTO_INGEST_ROUNDS sets the rounds (default 3, 1 in
// a smoke run). The UDP service, the collector and the forwarder run on the
// agent's dispatchers; KESTO_INGEST_DISPATCHERS=one runs them on one.

#include <benchmark/benchmark.h>

#include <Poco/Net/DatagramSocket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/SpawnedProgram.h"
#include "../support/BenchSmoke.h"
#include "../support/BenchTiming.h"
#include "../support/LossFreeRate.h"
#include "flow_ingest_support.h"

namespace {

using namespace flowbench;
namespace fs = std::filesystem;

const int64_t kSteps[] = {25'000, 50'000, 75'000, 100'000, 150'000, 200'000};
constexpr double kSecondsPerStep = 0.5;

// The rate steps of a round; a smoke run climbs the lowest two.
std::vector<int64_t> rateSteps() {
    const std::vector<int64_t> all(std::begin(kSteps), std::end(kSteps));
    return benchSmoke() ? std::vector<int64_t>(all.begin(), all.begin() + 2) : all;
}

std::string v5Datagram() {
    std::string d(1464, '\0');
    auto put16 = [&](size_t at, uint32_t v) {
        d[at] = char(v >> 8);
        d[at + 1] = char(v);
    };
    put16(0, 5);
    put16(2, 30);
    for (int r = 0; r < 30; ++r) {
        const size_t at = 24 + 48 * size_t(r);
        d[at] = 10;
        d[at + 3] = char(r + 1);
        put16(at + 32, 1000 + uint32_t(r));
        d[at + 38] = 6;
    }
    return d;
}

pid_t startNfcapd(int port, const fs::path& dir) {
    return spawnProgram({"/usr/bin/nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-w", dir.string(), "-t",
                         "3600", "-B", "4194304"},
                        ProgramStreams::quiet());
}

void BM_IngestBesideNfcapd(benchmark::State& state) {
    if (!fs::exists("/usr/bin/nfcapd")) {
        state.SkipWithError("nfcapd missing (scripts/install-deps.sh)");
        return;
    }
    const int window = int(state.range(0));
    const char* roundsText = std::getenv("KESTO_INGEST_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : fullOrSmoke(3, 1);
    const std::string d = v5Datagram();
    const fs::path dir = fs::temp_directory_path() / ("kesto-ingest-" + std::to_string(getpid()));
    fs::create_directories(dir);
    LossFreeRate ours, theirs;
    // Where a step lost: at the receiving socket, or (the collector) on the
    // way from it to the cluster.
    auto report = [&](const char* side, int64_t rate, int64_t sent, int64_t lost, long socketDrops) {
        std::fprintf(stderr, "window %d %-9s %6lld/s: %lld of %lld datagrams lost, %ld at the socket (load %.1f)\n",
                     window, side, (long long)rate, (long long)lost, (long long)sent, socketDrops, loadAverage());
    };
    for (auto _ : state) {
        CollectorRig rig(window, {}, FlowOutput::Cluster);
        const int nfPort = freeUdpPort();
        pid_t nfcapd = startNfcapd(nfPort, dir);
        while (socketState(nfPort).first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        sender.setSendBufferSize(4 << 20);
        for (int round = 0; round < rounds; ++round) {
            for (int64_t rate : rateSteps()) {
                alternated(
                    round,
                    [&] {
                        const int64_t before = rig.flows();
                        const long dropsBefore = socketState(rig.port()).second;
                        const int64_t sent = offer(sender, rig.port(), rate, d, kSecondsPerStep);
                        const int64_t lost = rig.lost(before, sent);
                        ours.add(round, rate, lost == 0);
                        report("collector", rate, sent, lost, socketState(rig.port()).second - dropsBefore);
                    },
                    [&] {
                        const long dropsBefore = socketState(nfPort).second;
                        const int64_t sent = offer(sender, nfPort, rate, d, kSecondsPerStep);
                        const long drops = drainedDrops(nfPort) - dropsBefore;
                        theirs.add(round, rate, drops == 0);
                        report("nfcapd", rate, sent, drops, drops);
                    });
            }
            std::fprintf(stderr, "window %d round %d: collector %lld/s, nfcapd %lld/s loss-free\n", window, round,
                         (long long)ours.inRound(round), (long long)theirs.inRound(round));
        }
        stopProgram(nfcapd);
    }
    fs::remove_all(dir);
    const double a = ours.medianOfRounds(), b = theirs.medianOfRounds();
    state.counters["collector_per_s"] = a;
    state.counters["nfcapd_per_s"] = b;
    state.counters["ratio"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_IngestBesideNfcapd)->Arg(8)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
