// sFlow ingest beside pmacct's sfacctd: one paced sender offers sFlow v5
// datagrams of 8 flow samples (1,404 bytes) at rising rate steps,
// alternately to the collector (through the real UDP service and bound
// session, device approved and unlimited, decoded and merged into the
// device's aggregation table) and to sfacctd (memory plugin). A step is
// loss-free when the receiving socket dropped nothing (/proc/net/udp, both
// sides asked for a 4 MiB receive buffer) and, for sfacctd, its plugin
// reported no "Missing data" (its core process hands datagrams to the plugin
// through a pipe of its own, which can overflow too; pmacct's advised sizes
// for that pipe and its buffers are set); the
// collector's listener stops reading instead of dropping, so its socket is
// the only place it can lose. Reports the highest loss-free rate of each, per
// round, and the ratio of their medians, with UdpBoundSession.window-size 8
// and 1.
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

// sfacctd with its memory table, asked through the pmacct client.
class Sfacctd {
public:
    explicit Sfacctd(const fs::path& dir) : m_dir(dir) {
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
        m_drops = socketState(m_port).second;
    }
    ~Sfacctd() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGINT);
        reapProgramWithin(m_pid, std::chrono::seconds(5));
    }
    int port() const { return m_port; }

    // Packets in the table (one per sample at sampling rate 1); -1 when
    // the client got no answer.
    int64_t packets() const {
        FILE* pipe = popen(("/usr/bin/pmacct -p " + m_pipe + " -s -O csv 2>/dev/null").c_str(), "r");
        if (!pipe) return -1;
        std::string text;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        if (pclose(pipe) != 0 || text.empty()) return -1;
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);  // the column names
        int64_t total = 0;
        while (std::getline(lines, line)) {
            // ...,PACKETS,BYTES: the last two columns.
            const size_t last = line.rfind(',');
            if (last == std::string::npos || last == 0) continue;
            const size_t before = line.rfind(',', last - 1);
            total += std::atoll(line.substr(before == std::string::npos ? 0 : before + 1).c_str());
        }
        return total;
    }

    // True when, since the last call, the socket dropped nothing and the
    // core process reported no datagram lost on its way to the plugin.
    bool clean() {
        const long drops = drainedDrops(m_port);
        const bool socketClean = drops == m_drops;
        m_drops = drops;
        // The plugin's own report of what the pipe from the core lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long missing = missingReports();
        const bool pipeClean = missing == m_missing;
        m_missing = missing;
        return socketClean && pipeClean;
    }

    long missingReports() const {
        std::ifstream log(m_dir / "sfacctd.log");
        long count = 0;
        for (std::string line; std::getline(log, line);) {
            if (line.find("Missing data detected") != std::string::npos) ++count;
        }
        return count;
    }

private:
    fs::path m_dir;
    std::string m_pipe;
    int m_port = 0;
    pid_t m_pid = -1;
    long m_drops = 0;
    long m_missing = 0;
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
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        CollectorRig rig(window, {{"FlowdexCollector.enable-sflow-aggregation", "1"}});
        Sfacctd sfacctd(dir);
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        sender.setSendBufferSize(4 << 20);
        for (int round = 0; round < rounds; ++round) {
            int64_t bestOurs = 0, bestTheirs = 0;
            bool oursClean = true, theirsClean = true;
            for (int64_t rate : rateSteps()) {
                // Alternate which goes first, so neither always meets a
                // machine the other just warmed or loaded.
                auto runOurs = [&] {
                    offer(sender, rig.port(), rate, d, kSecondsPerStep);
                    if (rig.clean() && oursClean) {
                        bestOurs = rate;
                    } else {
                        oursClean = false;
                    }
                };
                auto runTheirs = [&] {
                    offer(sender, sfacctd.port(), rate, d, kSecondsPerStep);
                    if (sfacctd.clean() && theirsClean) {
                        bestTheirs = rate;
                    } else {
                        theirsClean = false;
                    }
                };
                if (round % 2 == 0) {
                    runOurs();
                    runTheirs();
                } else {
                    runTheirs();
                    runOurs();
                }
            }
            ours.push_back(double(bestOurs));
            theirs.push_back(double(bestTheirs));
            std::fprintf(stderr, "window %d round %d: collector %lld/s, sfacctd %lld/s loss-free\n", window, round,
                         (long long)bestOurs, (long long)bestTheirs);
        }
    }
    fs::remove_all(dir);
    const double a = median(ours), b = median(theirs);
    state.counters["collector_per_s"] = a;
    state.counters["sfacctd_per_s"] = b;
    state.counters["ratio"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_SflowIngestBesideSfacctd)->Arg(8)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
