// Walks through the collector: the agent in a process of its own
// (agent_driver, the real agent actor, cloud link and SNMP actors) against
// the test cloud on loopback over TLS, as the service speaks to its cloud,
// and a private snmpd on 127.0.0.1. Each walk is timed from the cloud's
// request leaving the test cloud to its last answer arriving there
// (decoded), and each round also runs net-snmp's snmpbulkwalk of the same
// OIDs, before the walk in every other round:
// - the whole tree of an snmpd without the big table, through a session's
//   subtree walk (max-repetitions 10, snmpbulkwalk's default);
// - the 10,000-row, 3-column test table through a session's table walk
//   (max-repetitions 50), as rows per second;
// - for the fixed cost of the path, one GET, cloud to cloud.
// The agent runs with its configured send period unless
// KESTO_BENCH_SEND_PERIOD names another; KESTO_BENCH_CLOUD_TLS=0 runs the
// link without TLS, to tell TLS's share of a figure. Counters: medians in
// milliseconds and their ratio; frame_ms is the whole-tree walk until its
// answer's frame reached the test cloud, before the test cloud decoded it;
// requests and snmpbulkwalk_requests are the GET-BULKs each whole-tree walk
// sent, counted by snmpd (snmpInPkts, read outside the timing).
// snmpd's tree holds the host's TCP and UDP tables: run the program in a
// network namespace of its own (bench/README.md) so that the tree does not
// grow with every socket the machine has.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/cloud/AgentDriverProcess.h"
#include "../../tests/snmp/SnmpdPeer.h"
#include "bulkwalk_support.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateScript.h"
#include "cloudsim/lib/SnmpRecords.h"
#include "cloudsim/lib/TestCertificates.h"
#include "../support/BenchCloudTransport.h"
#include "../support/BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using cloudsim::CloudLinkLedger;
// Rows of the big table: 10,000; 1,000 in a smoke run.
const int kTableRows = fullOrSmoke(10000, 1000);
constexpr int kSession = 5;
const std::string kSecret = "bench-secret";

struct Outcome {
    double ms = 0;
    // Until the frame with the final answer reached the test cloud, before
    // the test cloud decoded it.
    double frameMs = 0;
    int64_t rows = 0;
    int64_t bindings = 0;
    bool complete = false;
    MessagePtr last; // the final answer, rendered for a walk that failed
};

// The test cloud, the agent process and one SNMP session on its link.
class CloudPath {
public:
    explicit CloudPath(int port) : m_port(port), m_sim(benchCloudOptions()) {
        // The agent trusts the test cloud's CA through the TLS library's
        // default file, where the service finds the system's CAs.
        if (m_sim.tls()) m_agent.setEnvironment({"SSL_CERT_FILE=" + cloudsim::TestCertificates::shared()->caFile()});
        m_sim.setSecret(kSecret);
        m_sim.setRecordFrames(false);
        cloudsim::GateScript gate;
        gate.enabled = true;
        gate.approve = true;
        m_sim.setGate(gate);
        std::map<std::string, std::string> settings = {{"agent-type", "LinuxService"},
                                                       {"proxy-type", ""},
                                                       {"HealthMonitor.enable", "0"},
                                                       {"min-backoff-skew", "0"},
                                                       {"max-backoff-skew", "0"}};
        if (const char* period = std::getenv("KESTO_BENCH_SEND_PERIOD")) settings["WebSocket.send-period"] = period;
        m_ready = m_agent.start(m_sim.baseUrl(), "bench", kSecret, settings,
                                {"--agent-id", "0b7e4a1c-52f3-4d8e-9c61-2f0a9d3b8e45"}) &&
                  m_agent.waitForStatus("connectionState", "1", std::chrono::seconds(30));
        m_link = m_sim.liveCloudLink();
        m_ready = m_ready && m_link >= 0 && m_sim.sendRecords(m_link, {cloudsim::snmpCreateSession(kSession)}) &&
                  wait([](const MessagePtr& m) { return cloudsim::isSnmpAnswer(*m, kSession, 0, SnmpMsg::kConnected); })
                      .complete;
    }
    bool ready() const { return m_ready; }
    // The agent's log, for a walk that failed.
    std::string agentLog() const { return m_agent.log(); }

    // A record that has no answer (settings).
    bool send(const std::function<void(SnmpMsg&)>& fill) {
        return m_sim.sendRecords(m_link, {cloudsim::snmpRecord(kSession, ++m_requests, fill)});
    }

    // Sends the walk and waits for its final answer: the one `result` of a
    // subtree walk, or the table walk's `request_complete`.
    Outcome run(bool rows, const std::function<void(SnmpMsg&)>& fill) {
        const int id = ++m_requests;
        // The last answer is rendered only for a walk that failed: a whole
        // tree's one result is ten thousand bindings of text.
        MessagePtr last;
        const auto start = Clock::now();
        if (!m_sim.sendRecords(m_link, {cloudsim::snmpRecord(kSession, id, fill)})) return {};
        Outcome outcome = wait([&](const MessagePtr& record) {
            const Message& m = *record;
            if (m.id != kSession || !m.v1().has_snmp() || m.v1().snmp().id() != id) return false;
            const SnmpMsg& snmp = m.v1().snmp();
            last = record;
            if (snmp.has_result()) {
                ++m_rows;
                m_bindings += snmp.result().oids_size();
                return !rows;
            }
            return !snmp.has_clear_request();
        });
        outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        outcome.frameMs = std::chrono::duration<double, std::milli>(m_arrived - start).count();
        outcome.last = last;
        outcome.rows = m_rows;
        outcome.bindings = m_bindings;
        m_rows = m_bindings = 0;
        // A test cloud that kept every walk's records would decode each new
        // walk into fresh pages: its own cost, not the collector's.
        m_sim.releaseAcceptedRecords(m_frame, m_record);
        return outcome;
    }

    SnmpTarget target() const { return cloudsim::snmpCommunityTarget("127.0.0.1", m_port); }

private:
    // Reads the ledger from where the last wait stopped until `done` holds
    // for a record; complete when it did.
    Outcome wait(const std::function<bool(const MessagePtr&)>& done) {
        Outcome outcome;
        outcome.complete = m_sim.waitForLedger(
            [&](const CloudLinkLedger& ledger) {
                for (; m_frame < ledger.accepted.size(); ++m_frame, m_record = 0) {
                    const auto& messages = ledger.accepted[m_frame].messages;
                    while (m_record < messages.size()) {
                        if (done(messages[m_record++])) {
                            m_arrived = ledger.accepted[m_frame].arrived;
                            return true;
                        }
                    }
                }
                return false;
            },
            std::chrono::seconds(60));
        return outcome;
    }

    int m_port;
    cloudsim::CloudSim m_sim;
    AgentDriverProcess m_agent;
    long m_link = -1;
    bool m_ready = false;
    int m_requests = 0;
    size_t m_frame = 0;
    size_t m_record = 0;
    int64_t m_rows = 0;
    int64_t m_bindings = 0;
    // When the frame that held the last matched record reached the test cloud.
    Clock::time_point m_arrived;
};

// False, with the benchmark marked skipped, when the agent never opened the
// SNMP session the walks go through.
bool sessionOpen(CloudPath& path, benchmark::State& state) {
    if (path.ready()) return true;
    state.SkipWithError("the agent did not open the SNMP session");
    return false;
}

void BM_WholeTreeThroughTheCloudVersusSnmpbulkwalk(benchmark::State& state) {
    SnmpdPeer peer(1);
    peer.start();
    CloudPath path(peer.port());
    if (!sessionOpen(path, state)) return;
    // The session's settings give the subtree walker its max-repetitions.
    path.send([](SnmpMsg& m) { m.mutable_settings()->set_maxrepetitions(10); });
    std::vector<double> ours;
    std::vector<double> frames;
    std::vector<double> theirs;
    std::vector<double> ourRequests;
    std::vector<double> theirRequests;
    int64_t bindings = 0;
    for (auto _ : state) {
        // Every other round snmpbulkwalk goes first: whichever walk follows
        // the other finds snmpd's caches warm.
        const bool theirsFirst = ours.size() % 2 == 1;
        // The round trips of each walk, counted by snmpd, outside the timing.
        const long beforeTheirs = theirsFirst ? snmpdPacketsIn(peer.port()) : 0;
        if (theirsFirst) {
            theirs.push_back(bulkwalkMs(peer.port(), 10, ".1"));
            theirRequests.push_back(requestsBetween(beforeTheirs, snmpdPacketsIn(peer.port())));
        }
        const long beforeOurs = snmpdPacketsIn(peer.port());
        Outcome outcome = path.run(false, [&](SnmpMsg& m) {
            *m.mutable_walk()->mutable_oid() = cloudsim::snmpOid("1");
            *m.mutable_walk()->mutable_target() = path.target();
        });
        ourRequests.push_back(requestsBetween(beforeOurs, snmpdPacketsIn(peer.port())));
        if (!outcome.complete || outcome.rows != 1) {
            const std::string last =
                outcome.last ? outcome.last->v1().snmp().ShortDebugString().substr(0, 300) : std::string();
            std::cerr << path.agentLog() << "\nlast answer after " << outcome.ms << " ms: " << last << "\n";
            state.SkipWithError("walk failed");
            break;
        }
        bindings = outcome.bindings;
        ours.push_back(outcome.ms);
        frames.push_back(outcome.frameMs);
        if (!theirsFirst) {
            const long before = snmpdPacketsIn(peer.port());
            theirs.push_back(bulkwalkMs(peer.port(), 10, ".1"));
            theirRequests.push_back(requestsBetween(before, snmpdPacketsIn(peer.port())));
        }
    }
    if (ours.empty()) return;
    state.counters["bindings"] = static_cast<double>(bindings);
    state.counters["requests"] = median(ourRequests);
    state.counters["snmpbulkwalk_requests"] = median(theirRequests);
    state.counters["cloud_ms"] = median(ours);
    state.counters["frame_ms"] = median(frames);
    state.counters["snmpbulkwalk_ms"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
}

// The fixed cost of the path: one GET of sysName.0, cloud to cloud.
void BM_GetThroughTheCloud(benchmark::State& state) {
    SnmpdPeer peer(1);
    peer.start();
    CloudPath path(peer.port());
    if (!sessionOpen(path, state)) return;
    std::vector<double> ours;
    for (auto _ : state) {
        Outcome outcome = path.run(false, [&](SnmpMsg& m) {
            m.mutable_request()->set_typ(SnmpRequest::GET);
            m.mutable_request()->set_maxrepetitions(0);
            *m.mutable_request()->add_oids() = cloudsim::snmpOid("1.3.6.1.2.1.1.5.0");
            *m.mutable_request()->mutable_target() = path.target();
        });
        if (!outcome.complete || outcome.rows != 1) {
            state.SkipWithError("GET failed");
            break;
        }
        ours.push_back(outcome.ms);
    }
    if (ours.empty()) return;
    state.counters["cloud_ms"] = median(ours);
}

void BM_TableWalkThroughTheCloud(benchmark::State& state) {
    SnmpdPeer peer(1);
    peer.addBigTable(kTableRows);
    peer.start();
    CloudPath path(peer.port());
    if (!sessionOpen(path, state)) return;
    std::vector<double> ours;
    std::vector<double> theirs;
    for (auto _ : state) {
        const bool theirsFirst = ours.size() % 2 == 1;
        if (theirsFirst) theirs.push_back(bulkwalkMs(peer.port(), 50, kBigTableEntry));
        Outcome outcome = path.run(true, [&](SnmpMsg& m) {
            SnmpWalkRows* rows = m.mutable_walk_rows();
            for (int column = 1; column <= 3; ++column) {
                *rows->add_oids() = cloudsim::snmpOid(std::string(kBigTableEntry) + "." + std::to_string(column));
            }
            rows->set_time_filtered(false);
            rows->set_max_repetitions(50);
            *rows->mutable_target() = path.target();
        });
        if (!outcome.complete || outcome.rows != kTableRows) {
            std::cerr << path.agentLog();
            state.SkipWithError("table walk incomplete");
            break;
        }
        ours.push_back(outcome.ms);
        if (!theirsFirst) theirs.push_back(bulkwalkMs(peer.port(), 50, kBigTableEntry));
    }
    if (ours.empty()) return;
    state.counters["rows_per_s"] = kTableRows / (median(ours) / 1000.0);
    state.counters["cloud_ms"] = median(ours);
    state.counters["snmpbulkwalk_ms"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
}

}  // namespace

BENCHMARK(BM_WholeTreeThroughTheCloudVersusSnmpbulkwalk)->Unit(benchmark::kMillisecond)->Iterations(fullOrSmoke(15, 1));
BENCHMARK(BM_GetThroughTheCloud)->Unit(benchmark::kMillisecond)->Iterations(fullOrSmoke(20, 1));
BENCHMARK(BM_TableWalkThroughTheCloud)->Unit(benchmark::kMillisecond)->Iterations(fullOrSmoke(5, 1));
