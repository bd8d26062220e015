// sFlow ingest beside pmacct's sfacctd: one paced sender offers sFlow v5
// datagrams of 8 flow samples (1,404 bytes, sampling rate 1) at rising rate
// steps, alternately to the collector (through the real UDP service and
// bound session, device approved and unlimited, decoded and merged into the
// device's aggregation table, flushed every 100 ms as NetFlow v5 to a
// counting forwarder queue) and to sfacctd (memory plugin, pmacct's advised
// plugin buffers, both sides asked for a 4 MiB receive buffer). Each side is
// counted at its output: the packets of the collector's aggregated records
// at the forwarder queue, the packets in sfacctd's table through the pmacct
// client; a step is loss-free when every sampled packet it offered (8 a
// datagram) got there. Each side is drained before the next step: a
// trickle of datagrams of other conversations, counted by neither, pushes
// out what it holds until its output stands still for half a second, so a
// late arrival or a late complaint is charged to no other step. Reports the loss-free rate of each (the highest step clean
// at it and every lower step), per round, and the ratio of their medians,
// with UdpBoundSession.window-size 8 and 1.
//
// Needs sfacctd and the pmacct client (scripts/install-deps.sh);
// KESTO_INGEST_ROUNDS sets the rounds (default 3, 1 in a smoke run).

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
#include "sflow_datagrams.h"

namespace {

using namespace flowbench;
namespace fs = std::filesystem;

const int64_t kSteps[] = {10'000, 25'000, 50'000, 75'000, 100'000, 150'000, 200'000};
constexpr double kSecondsPerStep = 0.5;

// The rate steps of a round; a smoke run climbs the lowest two.
std::vector<int64_t> rateSteps() {
    const std::vector<int64_t> all(std::begin(kSteps), std::end(kSteps));
    return benchSmoke() ? std::vector<int64_t>(all.begin(), all.begin() + 2) : all;
}
constexpr uint32_t kSamplesPerDatagram = 8;

// 1,404 bytes: agent 127.0.0.1, 8 flow samples of 8 conversations.
std::string offeredDatagram() { return sflowDatagram(0x7F000001, 0, kSamplesPerDatagram, 1); }

// The same of 8 other conversations (source ports from kSweepSourcePorts):
// sent after a step, a few at a time, until the step's samples are all in,
// they push out what a receiver holds until more comes (sfacctd's core
// hands its plugin full buffers only). Neither side counts them.
std::string sweepingDatagram() {
    return sflowDatagram(0x7F000001, kSweepSourcePorts - 10000, kSamplesPerDatagram, 1);
}

std::vector<std::string> csvFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    return fields;
}

// sfacctd with its memory table, asked through the pmacct client.
class Sfacctd {
public:
    explicit Sfacctd(const fs::path& dir) {
        m_port = freeUdpPort();
        m_pipe = (dir / "imt.pipe").string();
        const fs::path conf = dir / "sfacctd.conf";
        std::ofstream(conf) << "daemonize: false\nsfacctd_ip: 127.0.0.1\nsfacctd_port: " << m_port
                            << "\nsfacctd_pipe_size: 4194304\nplugins: memory\nimt_path: " << m_pipe
                            // pmacct's advice for rates like these: the default
                            // buffers between its core and plugin lose data
                            // at a few thousand datagrams a second.
                            << "\nplugin_pipe_size: 10240000\nplugin_buffer_size: 10240"
                            << "\naggregate: src_host, dst_host, src_port, dst_port, proto\n";
        m_pid = spawnProgram({"/usr/sbin/sfacctd", "-f", conf.string()},
                             ProgramStreams::outputTo((dir / "sfacctd.log").string()));
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until && (socketState(m_port).first < 0 || !fs::exists(m_pipe) || packets() < 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Sfacctd() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGINT);
        reapProgramWithin(m_pid, std::chrono::seconds(5));
    }
    int port() const { return m_port; }

    // Packets in the table (one per sample at sampling rate 1), the
    // sweeping conversations left out; -1 when the client got no answer.
    int64_t packets() const {
        FILE* pipe = popen(("/usr/bin/pmacct -p " + m_pipe + " -s -O csv 2>/dev/null").c_str(), "r");
        if (!pipe) return -1;
        std::string text;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        if (pclose(pipe) != 0 || text.empty()) return -1;
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);
        const std::vector<std::string> names = csvFields(line);
        const auto column = [&](const char* name) {
            return size_t(std::find(names.begin(), names.end(), name) - names.begin());
        };
        const size_t port = column("SRC_PORT"), count = column("PACKETS");
        int64_t total = 0;
        while (std::getline(lines, line)) {
            const std::vector<std::string> fields = csvFields(line);
            if (port >= fields.size() || count >= fields.size()) continue;
            if (std::atoll(fields[port].c_str()) < kSweepSourcePorts) total += std::atoll(fields[count].c_str());
        }
        return total;
    }

    // Sampled packets of the last offer that did not reach the table, once
    // the table has stood still for half a second; `sweep` runs before each
    // look.
    template <class F>
    int64_t lost(int64_t before, int64_t sent, F sweep) {
        return shortfall(
            [&] {
                sweep();
                return std::max<int64_t>(packets(), 0);
            },
            before, sent, std::chrono::milliseconds(500), std::chrono::milliseconds(50));
    }

private:
    std::string m_pipe;
    int m_port = 0;
    pid_t m_pid = -1;
};

void BM_SflowIngestBesideSfacctd(benchmark::State& state) {
    if (!fs::exists("/usr/sbin/sfacctd") || !fs::exists("/usr/bin/pmacct")) {
        state.SkipWithError("pmacct missing (scripts/install-deps.sh)");
        return;
    }
    const int window = int(state.range(0));
    const char* roundsText = std::getenv("KESTO_INGEST_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : fullOrSmoke(3, 1);
    const std::string d = offeredDatagram();
    const fs::path dir = fs::temp_directory_path() / ("kesto-sflow-ingest-" + std::to_string(getpid()));
    fs::create_directories(dir);
    LossFreeRate ours, theirs;
    auto report = [&](const char* side, int64_t rate, int64_t sent, int64_t lost) {
        std::fprintf(stderr, "window %d %-9s %6lld/s: %lld of %lld sampled packets at the output (load %.1f)\n", window,
                     side, (long long)rate, (long long)(sent - lost), (long long)sent, loadAverage());
    };
    for (auto _ : state) {
        CollectorRig rig(window, {{"FlowdexCollector.enable-sflow-aggregation", "1"},
                                  {"FlowdexCollector.sflow-aggreation-timeout-ms", "100"}});
        Sfacctd sfacctd(dir);
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        sender.setSendBufferSize(4 << 20);
        const std::string sweeper = sweepingDatagram();
        auto sweep = [&](int port) {
            const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(port));
            for (int i = 0; i < 4; ++i) sender.sendTo(sweeper.data(), int(sweeper.size()), target);
        };
        for (int round = 0; round < rounds; ++round) {
            for (int64_t rate : rateSteps()) {
                alternated(
                    round,
                    [&] {
                        const int64_t before = rig.packets();
                        const int64_t sent = offer(sender, rig.port(), rate, d, kSecondsPerStep) * kSamplesPerDatagram;
                        const int64_t lost = rig.lostPackets(before, sent, [&] { sweep(rig.port()); });
                        ours.add(round, rate, lost == 0);
                        report("collector", rate, sent, lost);
                    },
                    [&] {
                        const int64_t before = std::max<int64_t>(sfacctd.packets(), 0);
                        const int64_t sent =
                            offer(sender, sfacctd.port(), rate, d, kSecondsPerStep) * kSamplesPerDatagram;
                        const int64_t lost = sfacctd.lost(before, sent, [&] { sweep(sfacctd.port()); });
                        theirs.add(round, rate, lost == 0);
                        report("sfacctd", rate, sent, lost);
                    });
            }
            std::fprintf(stderr, "window %d round %d: collector %lld/s, sfacctd %lld/s loss-free\n", window, round,
                         (long long)ours.inRound(round), (long long)theirs.inRound(round));
        }
    }
    fs::remove_all(dir);
    const double a = ours.medianOfRounds(), b = theirs.medianOfRounds();
    state.counters["collector_per_s"] = a;
    state.counters["sfacctd_per_s"] = b;
    state.counters["ratio"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_SflowIngestBesideSfacctd)->Arg(8)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
