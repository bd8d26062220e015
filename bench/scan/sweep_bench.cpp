// Discovery at full speed in private namespaces: the collector's ICMP worker
// (pacing lifted) against the peer namespace's kernel echo, and fping doing
// the same sweep from the same namespace, alternating. A small driver with
// its own main, not a Google Benchmark: each run is seconds long.
//
//   bench/scan/setup.sh            (installs fping)
//   build/bench/bench/bench_scan_sweep [runs]
//
// Two measures:
//  1. sweep: a /20 (4,094 hosts, 1,000 live), one try, time-out 500 ms,
//     until the scan's answer; fping -c1 -t500 over the same /20. The /20
//     sits behind the peer as a router: on one link, every silent address
//     would hold a neighbour entry while the kernel resolves it, and the
//     table (shared by all namespaces, 1,024 entries by default) overflows,
//     so sends fail with EINVAL for the collector and fping alike.
//  2. throughput: 20,000 echo pings to the live hosts through the pacer,
//     until the last answer; every one must come back ONLINE, and the agent
//     namespace's InEchoReps must have grown by exactly as many.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/scan/TestNetwork.h"
#include "../support/BenchTiming.h"
#include "../net/session_bench_support.h"
#include "agentlib/scan/NmapPingWorker.h"
#include "agentlib/scan/NmapScanManager.h"
#include "agentlib/scan/NmapScanWorker.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTimeoutMs = 500;
constexpr int kThroughputPings = 20000;

std::string text(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// 1,000 addresses spread over 198.18.0.0/20, never the agent's own .0.1.
std::vector<std::string> liveHosts() {
    std::vector<std::string> hosts;
    for (uint32_t i = 0; i < 1000; ++i) hosts.push_back(text(0xC6120000u + 2 + i * 4));
    return hosts;
}

struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    int online = 0;
    int other = 0;
    int scans = 0;
    int lastFound = 0;

    template <class Pred>
    void waitUntil(Pred pred) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(120), [&] { return pred(*this); });
    }
};

class CollectingActor : public Actor {
public:
    explicit CollectingActor(Collector* collector) : m_collector(collector) {}
    using Actor::receive;
    void receive(int, const NmapMsg& message) override {
        std::lock_guard<std::mutex> guard(m_collector->lock);
        if (message.has_ping_result()) {
            (message.ping_result().status() == NmapPingResult::ONLINE ? m_collector->online : m_collector->other)++;
        } else if (message.has_result()) {
            ++m_collector->scans;
            m_collector->lastFound = message.result().hosts().hosts_size();
        }
        m_collector->changed.notify_all();
    }

private:
    Collector* m_collector;
};

long inEchoReps(const std::string& ns) {
    std::string snmp;
    runProgram({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}, {}, &snmp);
    std::istringstream lines(snmp);
    std::string header, values, line;
    while (std::getline(lines, line)) {
        if (line.rfind("Icmp: InMsgs", 0) == 0) {
            header = line;
            std::getline(lines, values);
            break;
        }
    }
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
        if (name == "InEchoReps") return std::stol(value);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (geteuid() != 0) {
        std::printf("skipped: needs root for network namespaces\n");
        return 0;
    }
    std::string problem;
    std::unique_ptr<TestNetwork> network = TestNetwork::create(liveHosts(), 20, problem);
    if (!network || !network->routeThroughPeer(TestNetwork::kAgentPeerSide, "198.18.0.0/20", liveHosts()[0], problem)) {
        std::printf("skipped: %s\n", problem.c_str());
        return 0;
    }
    bool haveFping = runProgram({"fping", "-v"}, ProgramStreams::quiet()) == 0;

    SessionBenchSystem system;
    system.set("ScanService.scan-packets-per-period", "1000");
    system.set("ScanService.scan-rate-period", "10");
    system.set("ScanService.default-scan-tries", "1");
    system.set("ScanService.default-scan-timeout", std::to_string(kTimeoutMs));
    system.start();

    IcmpChannel channel;
    TestNetwork::inNamespace(network->agentNs(), [&] { channel = openIcmpChannel(); });
    if (channel.mode != IcmpSocketMode::Raw) {
        std::printf("skipped: no raw socket (%s)\n", channel.problem.c_str());
        return 0;
    }
    Collector collector;
    ActorRef worker = Actor::actorOf(NmapPingWorker::props(channel), rootActor(), "IcmpWorker", defaultDispatcher());
    ActorRef pacer = Actor::actorOf(NmapScanManager::props(worker), rootActor(), "NmapScanManager",
                                    defaultDispatcher());
    ActorRef sink = Actor::actorOf(Props([&collector]() -> Actor* { return new CollectingActor(&collector); }),
                                   rootActor(), "Collector", defaultDispatcher());

    std::vector<double> ours, fping, rates;
    long lostTotal = 0;
    for (int run = 0; run < runs; ++run) {
        // Ours: one discovery scan of the /20.
        NmapScan scan;
        scan.mutable_subnet()->set_addr(std::string("\xC6\x12\x00\x00", 4));
        scan.mutable_subnet()->set_mask(20);
        scan.set_original_mask_size(20);
        scan.set_typ(SCAN_DISCOVERY);
        auto request = newMessage(1);
        *request->protocol.mutable_v1()->mutable_nmap()->mutable_scan() = scan;
        ActorRef scanner = Actor::actorOf(NmapScanWorker::props(pacer, sink, sink), rootActor(),
                                          "NmapScanWorker" + std::to_string(run), defaultDispatcher());
        int scansBefore = collector.scans;
        auto start = Clock::now();
        scanner->tell(sink, request);
        collector.waitUntil([&](Collector& c) { return c.scans > scansBefore; });
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (collector.lastFound != 1001) std::printf("run %d: found %d hosts, not 1001\n", run, collector.lastFound);

        // fping over the same /20 from the same namespace.
        if (haveFping) {
            auto fpingStart = Clock::now();
            runProgram({"ip", "netns", "exec", network->agentName(), "fping", "-q", "-c1", "-i", "0", "-t",
                        std::to_string(kTimeoutMs), "-g", "198.18.0.0/20"}, ProgramStreams::quiet());
            fping.push_back(std::chrono::duration<double>(Clock::now() - fpingStart).count());
        }

        // Throughput: 20,000 echo pings to live hosts, as fast as the pacer lets them.
        std::vector<std::string> live = liveHosts();
        long repsBefore = inEchoReps(network->agentName());
        int onlineBefore = collector.online;
        int otherBefore = collector.other;
        auto burstStart = Clock::now();
        for (int i = 0; i < kThroughputPings; ++i) {
            auto ping = newMessage(2);
            NmapPing* p = ping->protocol.mutable_v1()->mutable_nmap()->mutable_ping();
            uint32_t host = 0xC6120000u + 2 + static_cast<uint32_t>(i % 1000) * 4;
            p->mutable_address()->set_addr(std::string{static_cast<char>(host >> 24), static_cast<char>(host >> 16),
                                                       static_cast<char>(host >> 8), static_cast<char>(host)});
            p->set_timeout(2000);
            p->set_ping_types(1);
            pacer->tell(sink, ping);
        }
        collector.waitUntil([&](Collector& c) {
            return c.online + c.other - onlineBefore - otherBefore >= kThroughputPings;
        });
        double seconds = std::chrono::duration<double>(Clock::now() - burstStart).count();
        long reps = inEchoReps(network->agentName()) - repsBefore;
        int lost = collector.other - otherBefore;
        lostTotal += lost;
        rates.push_back(kThroughputPings / seconds);
        std::printf("run %d: sweep %.3f s%s; %d pings in %.3f s = %.0f/s, not online %d, InEchoReps +%ld\n", run,
                    ours.back(), haveFping ? (", fping " + std::to_string(fping.back()) + " s").c_str() : "",
                    kThroughputPings, seconds, rates.back(), lost, reps);
    }
    std::printf("median sweep: collector %.3f s", median(ours));
    if (haveFping) std::printf(", fping %.3f s, ratio %.2f", median(fping), median(ours) / median(fping));
    std::printf("\nmedian throughput %.0f pings/s, not online in all runs: %ld, cores %ld\n", median(rates),
                lostTotal, sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}
