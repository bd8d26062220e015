// The collector's resident memory while the cloud reads slowly: the agent in
// a process of its own (agent_driver) against the test cloud, which reads
// about KESTO_BENCH_READ_RATE bytes a second (100), while it asks for
// KESTO_BENCH_WALKS_PER_S subtree walks a second (40) of a private snmpd's
// system group for KESTO_BENCH_SLOW_SECONDS (300; 5 in a smoke run). The
// agent's resident memory is sampled every 10 s; then the cloud reads at
// full speed again and every walk's answer must arrive. Counters:
// rss_mb_<seconds> per sample, rss_start_mb, rss_max_mb, answered and asked.
// What waits for the cloud is bounded by "WebSocket.max-sent-queue-bytes"
// (KESTO_BENCH_BOUND, 50,000,000).
// Run it in a network namespace of its own, as the other snmpd benchmarks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "../../tests/cloud/AgentDriverProcess.h"
#include "../../tests/snmp/SnmpdPeer.h"
#include "../support/BenchSmoke.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateScript.h"
#include "cloudsim/lib/SnmpRecords.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSession = 5;
const std::string kSecret = "bench-secret";

int64_t envOr(const char* name, int64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoll(value) : fallback;
}

double residentMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

void BM_SlowCloudResidentMemory(benchmark::State& state) {
    const int64_t readRate = envOr("KESTO_BENCH_READ_RATE", 100);
    const int64_t walksPerSecond = envOr("KESTO_BENCH_WALKS_PER_S", 40);
    const int64_t slowSeconds = envOr("KESTO_BENCH_SLOW_SECONDS", fullOrSmoke(300, 5));
    const int64_t bound = envOr("KESTO_BENCH_BOUND", 50000000);
    SnmpdPeer peer(1);
    peer.start();
    cloudsim::CloudSim sim;
    sim.setSecret(kSecret);
    sim.setRecordFrames(false);
    cloudsim::GateScript gate;
    gate.enabled = true;
    gate.opening = cloudsim::GateOpening::Resume;
    sim.setGate(gate);
    AgentDriverProcess agent;
    const bool started = agent.start(sim.baseUrl(), "bench", kSecret,
                                     {{"agent-type", "LinuxService"},
                                      {"proxy-type", ""},
                                      {"HealthMonitor.enable", "0"},
                                      {"min-backoff-skew", "0"},
                                      {"max-backoff-skew", "0"},
                                      {"min-backoff-interval", "500"},
                                      {"max-backoff-interval", "2000"},
                                      {"WebSocket.max-sent-queue-bytes", std::to_string(bound)}},
                                     {"--agent-id", "0b7e4a1c-52f3-4d8e-9c61-2f0a9d3b8e45"});
    if (!started || !agent.waitForStatus("connectionState", "1", std::chrono::seconds(30))) {
        state.SkipWithError("the agent did not connect");
        return;
    }
    long link = sim.liveCloudLink();
    if (link < 0 || !sim.sendRecords(link, {cloudsim::snmpCreateSession(kSession)})) {
        state.SkipWithError("no SNMP session");
        return;
    }
    const SnmpTarget target = cloudsim::snmpCommunityTarget("127.0.0.1", peer.port());
    int asked = 0;
    double rssMax = 0;
    for (auto _ : state) {
        const double rssStart = residentMb(agent.pid());
        state.counters["rss_start_mb"] = rssStart;
        sim.setReadRate(readRate);
        const auto start = Clock::now();
        int64_t nextSample = 0;
        while (true) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (elapsed >= static_cast<double>(slowSeconds)) break;
            while (asked < static_cast<int>(elapsed * static_cast<double>(walksPerSecond))) {
                const int id = ++asked;
                // The live link may have been recycled: ask on the newest one.
                link = sim.liveCloudLink();
                if (link >= 0) {
                    sim.sendRecords(link, {cloudsim::snmpRecord(kSession, id, [&](SnmpMsg& m) {
                                        *m.mutable_walk()->mutable_oid() = cloudsim::snmpOid("1.3.6.1.2.1.1");
                                        *m.mutable_walk()->mutable_target() = target;
                                    })});
                }
            }
            if (elapsed >= static_cast<double>(nextSample)) {
                const double rss = residentMb(agent.pid());
                rssMax = std::max(rssMax, rss);
                state.counters["rss_mb_" + std::to_string(nextSample)] = rss;
                std::cout << "t=" << nextSample << "s rss=" << rss << " MB asked=" << asked << std::endl;
                nextSample += 10;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sim.setReadRate(0);
    }
    // Every walk asked on a link that lived is answered once the cloud reads.
    const bool all = sim.waitForLedger(
        [&](const cloudsim::CloudLinkLedger& ledger) {
            size_t results = 0;
            for (const auto& frame : ledger.accepted) {
                for (const MessagePtr& m : frame.messages) {
                    if (m && m->id == kSession && m->v1().has_snmp() && m->v1().snmp().has_result()) ++results;
                }
            }
            state.counters["answered"] = static_cast<double>(results);
            return results >= static_cast<size_t>(asked);
        },
        std::chrono::seconds(300));
    state.counters["asked"] = asked;
    state.counters["rss_max_mb"] = rssMax;
    if (!all) std::cout << "not every walk was answered" << std::endl;
}

} // namespace

BENCHMARK(BM_SlowCloudResidentMemory)->Unit(benchmark::kSecond)->Iterations(1);
