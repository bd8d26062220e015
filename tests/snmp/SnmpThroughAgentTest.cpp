// The SNMP service end to end: the agent in a process of its own
// (agent_driver) against the test cloud on loopback, and a private snmpd on
// 127.0.0.1 that the test starts. The cloud opens an SNMP session on the
// service's endpoint and asks for a GET, a subtree walk and a table walk;
// rate limits hold requests; routed v2 requests come over the agent-control
// channel.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v2/agent.pb.h"
#include "agentlib/codec/Codec.h"
#include "cloud/AgentDriverProcess.h"
#include "cloudsim/lib/AgentControlService.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateScript.h"
#include "cloudsim/lib/SnmpRecords.h"
#include "snmp/SnmpdPeer.h"

namespace {

namespace v1ctl = agentctrl::type::v1;
using cloudsim::CloudLinkLedger;
using cloudsim::isSnmpAnswer;
using cloudsim::snmpOid;
using cloudsim::snmpRecord;

const std::string kSecret = "snmp-e2e-secret";
const std::string kAgentId = "3d8f2b61-7a0c-4c55-8e1e-5b9d4f0a2c77";
const std::string kSystemGroup = "1.3.6.1.2.1.1";
const std::string kObjectResources = "1.3.6.1.2.1.1.9.1";  // sysORTable's entry
constexpr int kSession = 17;
constexpr int kTableRows = 10000;

bool onPath(const char* program) {
    std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "");
    std::string folder;
    while (std::getline(path, folder, ':')) {
        if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return access((std::string("/usr/sbin/") + program).c_str(), X_OK) == 0;
}

std::vector<MessagePtr> records(const CloudLinkLedger& ledger) {
    std::vector<MessagePtr> out;
    for (const auto& frame : ledger.accepted) out.insert(out.end(), frame.messages.begin(), frame.messages.end());
    return out;
}

size_t countAnswers(const CloudLinkLedger& ledger, int requestId, SnmpMsg::MsgCase kind) {
    size_t n = 0;
    for (const auto& frame : ledger.accepted) {
        for (const MessagePtr& m : frame.messages) n += isSnmpAnswer(*m, kSession, requestId, kind) ? 1 : 0;
    }
    return n;
}

// The SnmpMsg answers to request `requestId`, in the order the cloud got them.
std::vector<SnmpMsg> answersTo(const CloudLinkLedger& ledger, int requestId) {
    std::vector<SnmpMsg> out;
    for (const MessagePtr& m : records(ledger)) {
        if (m->id == kSession && m->v1().has_snmp() && m->v1().snmp().id() == requestId) out.push_back(m->v1().snmp());
    }
    return out;
}

bool inSubtree(const SnmpVarBind& bind, const SnmpVarBind& root) {
    if (bind.path_size() < root.path_size()) return false;
    for (int i = 0; i < root.path_size(); ++i) {
        if (bind.path(i) != root.path(i)) return false;
    }
    return true;
}

// The OIDs net-snmp's own snmpbulkwalk finds under `root`.
std::set<std::string> bulkwalkOids(int port, const std::string& root) {
    std::set<std::string> oids;
    const std::string command =
        "MIBS= snmpbulkwalk -M /nonexistent -v2c -c public -On -Oq 127.0.0.1:" + std::to_string(port) + " " + root;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return oids;
    char line[4096];
    while (fgets(line, sizeof(line), out) != nullptr) {
        std::string text(line);
        text = text.substr(0, text.find(' '));
        if (!text.empty() && text[0] == '.') oids.insert(text.substr(1));
    }
    pclose(out);
    return oids;
}

class SnmpThroughAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPath("snmpd")) {
            GTEST_SKIP() << "snmpd is not installed (scripts/install-deps.sh installs it): the SNMP service cannot "
                            "be tried end to end";
        }
        m_sim.setSecret(kSecret);
        cloudsim::GateScript gate;
        gate.enabled = true;
        gate.opening = cloudsim::GateOpening::Continue;
        m_sim.setGate(gate);
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "---- agent log ----\n" << m_agent.log() << "---- end ----\n";
            for (const cloudsim::ConnectionRecord& r : m_sim.connections()) {
                std::cerr << "connection " << r.index << " " << r.path << ": upgraded " << r.upgraded << ", opening "
                          << r.gateOpening << ", frames " << r.frames.size() << ", closed " << r.closed << "\n";
            }
        }
        m_agent.stop();
    }

    // Starts snmpd (with the test table of `tableRows` rows when not 0) and
    // the agent, and opens the SNMP session.
    void start(int tableRows, std::map<std::string, std::string> settings = {}, bool agentControl = false) {
        if (tableRows > 0) m_snmpd.addBigTable(tableRows);
        m_snmpd.start();
        std::map<std::string, std::string> all = shortAgentTimers();
        for (const auto& [key, value] : settings) all[key] = value;
        std::vector<std::string> extra = {"--agent-id", kAgentId};
        if (agentControl) {
            m_sim.setAgentControlLogin({cloudsim::LoginFraming::RoutedV2, cloudsim::LoginOutcome::Verify, ""});
            all["AgentControl.override-url"] = m_sim.baseUrl();
            extra.insert(extra.end(), {"--agent-control", "on"});
        }
        ASSERT_TRUE(m_agent.start(m_sim.baseUrl(), "acme", kSecret, all, extra));
        ASSERT_TRUE(m_agent.waitForStatus("connectionState", "1", std::chrono::seconds(60)))
            << "the agent never negotiated its link";
        m_link = m_sim.liveCloudLink();
        ASSERT_GE(m_link, 0);
        ASSERT_TRUE(m_sim.sendRecords(m_link, {cloudsim::snmpCreateSession(kSession)}));
        ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countAnswers(l, 0, SnmpMsg::kConnected) == 1; }))
            << "the session never said it was connected";
    }

    SnmpTarget target() const { return cloudsim::snmpCommunityTarget("127.0.0.1", m_snmpd.port(0)); }

    void send(const std::vector<MessagePtr>& records) { ASSERT_TRUE(m_sim.sendRecords(m_link, records)); }

    bool waitLedger(const std::function<bool(const CloudLinkLedger&)>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return m_sim.waitForLedger(ready, limit);
    }

    // Waits for the final answer (`kind`) of request `requestId`.
    bool waitFinal(int requestId, SnmpMsg::MsgCase kind, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitLedger([=](const CloudLinkLedger& l) { return countAnswers(l, requestId, kind) >= 1; }, limit);
    }

    static MessagePtr get(int requestId, const std::string& oid) {
        return snmpRecord(kSession, requestId, [&](SnmpMsg& m) {
            m.mutable_request()->set_typ(SnmpRequest::GET);
            m.mutable_request()->set_maxrepetitions(0);
            *m.mutable_request()->add_oids() = snmpOid(oid);
        });
    }

    MessagePtr walkRows(int requestId, const std::string& entry, std::vector<int> columns, int maxRepetitions) const {
        return snmpRecord(kSession, requestId, [&](SnmpMsg& m) {
            SnmpWalkRows* rows = m.mutable_walk_rows();
            for (int column : columns) *rows->add_oids() = snmpOid(entry + "." + std::to_string(column));
            rows->set_time_filtered(false);
            rows->set_max_repetitions(maxRepetitions);
            *rows->mutable_target() = target();
        });
    }

    static MessagePtr rateLimiting(int requestId, bool on) {
        return snmpRecord(kSession, requestId, [on](SnmpMsg& m) {
            m.mutable_settings()->set_maxrepetitions(10);
            m.mutable_settings()->set_useratelimiting(on);
        });
    }

    cloudsim::CloudSim m_sim;
    SnmpdPeer m_snmpd{1};
    AgentDriverProcess m_agent;
    long m_link = -1;
};

TEST_F(SnmpThroughAgentTest, SessionAnswersAGetASubtreeWalkAndATableWalkRowByRow) {
    ASSERT_NO_FATAL_FAILURE(start(kTableRows));
    // A GET without target after set_target: the answer, then clear_request.
    send({snmpRecord(kSession, 1, [&](SnmpMsg& m) { *m.mutable_set_target() = target(); }),
          get(2, "1.3.6.1.2.1.1.1.0")});
    ASSERT_TRUE(waitFinal(2, SnmpMsg::kClearRequest));
    std::vector<SnmpMsg> got = answersTo(m_sim.ledger(), 2);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0].has_result()) << got[0].ShortDebugString();
    ASSERT_EQ(got[0].result().oids_size(), 1);
    EXPECT_EQ(cloudsim::snmpOidText(got[0].result().oids(0)), "1.3.6.1.2.1.1.1.0");
    EXPECT_FALSE(got[0].result().oids(0).snmp_str().empty());
    EXPECT_TRUE(got[1].has_clear_request());

    // The system group: one result holding what snmpbulkwalk finds there.
    send({snmpRecord(kSession, 3, [](SnmpMsg& m) { m.mutable_settings()->set_maxrepetitions(10); }),
          snmpRecord(kSession, 4, [&](SnmpMsg& m) { *m.mutable_walk()->mutable_oid() = snmpOid(kSystemGroup); })});
    ASSERT_TRUE(waitFinal(4, SnmpMsg::kClearRequest));
    got = answersTo(m_sim.ledger(), 4);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0].has_result()) << got[0].ShortDebugString();
    std::set<std::string> walked;
    for (const SnmpVarBind& bind : got[0].result().oids()) {
        EXPECT_TRUE(inSubtree(bind, snmpOid(kSystemGroup))) << cloudsim::snmpVarBindText(bind);
        walked.insert(cloudsim::snmpOidText(bind));
    }
    EXPECT_EQ(walked.size(), static_cast<size_t>(got[0].result().oids_size())) << "an OID came twice";
    for (const char* oid : {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.5.0"}) {
        EXPECT_EQ(walked.count(oid), 1u) << oid;
    }
    if (onPath("snmpbulkwalk")) {
        EXPECT_EQ(walked, bulkwalkOids(m_snmpd.port(0), kSystemGroup));
    }
    EXPECT_TRUE(got[1].has_clear_request());

    // The test table: one result per row in row order, then request_complete.
    send({walkRows(5, kBigTableEntry, {1, 2, 3}, 50)});
    ASSERT_TRUE(waitFinal(5, SnmpMsg::kRequestComplete, std::chrono::seconds(120)));
    got = answersTo(m_sim.ledger(), 5);
    ASSERT_EQ(got.size(), static_cast<size_t>(kTableRows) + 1);
    for (int row = 1; row <= kTableRows; ++row) {
        const SnmpMsg& answer = got[static_cast<size_t>(row - 1)];
        ASSERT_TRUE(answer.has_result()) << "row " << row << ": " << answer.ShortDebugString();
        ASSERT_EQ(answer.result().oids_size(), 3) << "row " << row;
        std::set<int64_t> columns;
        for (const SnmpVarBind& cell : answer.result().oids()) {
            ASSERT_EQ(cell.path_size(), 13);
            ASSERT_EQ(cell.path(12), row);
            columns.insert(cell.path(11));
            if (cell.path(11) == 1) {
                ASSERT_EQ(cell.i(), row);
            } else if (cell.path(11) == 2) {
                ASSERT_EQ(cell.snmp_str(), "row-" + std::to_string(row));
            }
        }
        ASSERT_EQ(columns, (std::set<int64_t>{1, 2, 3})) << "row " << row;
    }
    const SnmpRequestComplete& complete = got.back().request_complete();
    EXPECT_EQ(complete.oids_size(), 3);
    EXPECT_EQ(complete.packets().sent(), complete.packets().received());
    EXPECT_GE(complete.packets().sent(), kTableRows / 50);
    EXPECT_TRUE(m_agent.running());
}

// Rate limits on: the process-wide worker serves 127.0.0.1 no more than its
// rate per refill and holds the rest; switched off, it serves what it held.
// The session's table walker paces its packets at the same rate.
TEST_F(SnmpThroughAgentTest, RateLimitsHoldRequestsAndPaceTableWalks) {
    ASSERT_NO_FATAL_FAILURE(start(0, {{"driver.log-level", "7"}}));
    std::vector<MessagePtr> burst = {
        snmpRecord(kSession, 1, [&](SnmpMsg& m) { *m.mutable_set_target() = target(); }), rateLimiting(2, true),
        snmpRecord(kSession, 3, [&](SnmpMsg& m) {
            m.mutable_set_rate()->set_rate(3);
            *m.mutable_set_rate()->mutable_address() = target().host();
        })};
    constexpr int kGets = 10;
    for (int i = 0; i < kGets; ++i) burst.push_back(get(100 + i, "1.3.6.1.2.1.1.3.0"));
    send(burst);
    // Every GET is admitted: served against a token, or queued.
    const std::string served = "Serving request immediately for addr: 127.0.0.1";
    const std::string queued = "Adding request to queue for addr: 127.0.0.1";
    auto count = [](const std::string& log, const std::string& line) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    m_agent.waitForLog([&](const std::string& log) { return count(log, served) + count(log, queued) >= kGets; },
                       std::chrono::seconds(30));
    const std::string log = m_agent.log();
    ASSERT_EQ(count(log, served) + count(log, queued), static_cast<size_t>(kGets));
    EXPECT_GE(count(log, queued), 1u);
    // No refill period serves the address more than its rate.
    std::istringstream lines(log);
    std::string line;
    int inPeriod = 0;
    while (std::getline(lines, line)) {
        if (line.find("Refilling rate limit") != std::string::npos) inPeriod = 0;
        if (line.find(served) != std::string::npos ||
            line.find("Serving request from queue for addr: 127.0.0.1") != std::string::npos) {
            EXPECT_LE(++inPeriod, 3) << line;
        }
    }
    // Off again: what was held is served, each answer with its clear_request.
    send({rateLimiting(4, false)});
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) {
        for (int i = 0; i < kGets; ++i) {
            if (countAnswers(l, 100 + i, SnmpMsg::kClearRequest) != 1) return false;
        }
        return true;
    }));
    for (int i = 0; i < kGets; ++i) EXPECT_EQ(countAnswers(m_sim.ledger(), 100 + i, SnmpMsg::kResult), 1u) << i;

    // The table walker's pacing: 3 packets a second, one request per row here.
    const auto started = std::chrono::steady_clock::now();
    send({walkRows(5, kObjectResources, {2, 3}, 1)});
    ASSERT_TRUE(waitFinal(5, SnmpMsg::kRequestComplete));
    const auto took = std::chrono::steady_clock::now() - started;
    const std::vector<SnmpMsg> walk = answersTo(m_sim.ledger(), 5);
    const int sent = walk.back().request_complete().packets().sent();
    ASSERT_GE(sent, 7) << "too few packets to see the pacing";
    EXPECT_EQ(static_cast<int>(walk.size()), sent) << "one row per packet but the last";
    // Three leave at once, then three at each refill tick, a second apart;
    // the first tick may come early (it was armed by the set_rate).
    const int ticks = (sent + 2) / 3 - 1;
    EXPECT_GE(took, std::chrono::milliseconds((ticks - 1) * 1000)) << sent << " packets";
}

// Routed v2 traffic over the agent-control channel: each answer carries its
// request's routing.
TEST_F(SnmpThroughAgentTest, RoutedRequestsOverTheAgentControlChannelAreAnsweredWithTheirRouting) {
    ASSERT_NO_FATAL_FAILURE(start(0, {}, true));
    ASSERT_TRUE(m_sim.waitFor([](const std::vector<cloudsim::ConnectionRecord>& records) {
        for (const auto& r : records) {
            if (cloudsim::isAgentControlPath(r.path) && r.login.resultSent == 1 && !r.closed) return true;
        }
        return false;
    })) << "the agent-control channel never logged in";
    long control = -1;
    for (const auto& r : m_sim.connections()) {
        if (cloudsim::isAgentControlPath(r.path) && r.login.resultSent == 1 && !r.closed) control = static_cast<long>(r.index);
    }
    ASSERT_GE(control, 0);

    const std::string host = "127.0.0.1:" + std::to_string(m_snmpd.port(0));
    std::deque<agent::v2::RoutedAgentMsg> requests;
    auto routed = [&](const std::string& id) -> agent::v2::SnmpMsg& {
        agent::v2::RoutedAgentMsg& message = requests.emplace_back();
        message.mutable_routing()->set_conn_id("snmp-conn");
        message.mutable_routing()->set_request_id(id);
        return *message.mutable_agent()->mutable_snmp();
    };
    auto fillOid = [](v1ctl::SnmpVar* oid, const std::string& dotted) {
        const SnmpVarBind parsed = snmpOid(dotted);
        for (int64_t part : parsed.path()) oid->add_path(part);
    };
    auto fillTarget = [&](agent::v2::SnmpTarget* target) {
        target->set_host(host);
        target->mutable_method()->mutable_community()->set_version(v1ctl::SNMP_VERSION_2C);
        target->mutable_method()->mutable_community()->set_community_string("public");
    };
    routed("canary").mutable_canary_ping()->set_sequence(42);
    {
        auto* get = routed("get").mutable_basic_snmp_request();
        fillOid(get->mutable_oids(), "1.3.6.1.2.1.1.5.0");
        get->set_typ(v1ctl::GET);
        fillTarget(get->mutable_target());
    }
    {
        auto* walk = routed("walk").mutable_request();
        for (int column : {2, 3}) fillOid(walk->add_oids(), kObjectResources + "." + std::to_string(column));
        fillTarget(walk->mutable_target());
        walk->mutable_settings()->mutable_max_repetitions()->set_value(5);
    }
    {
        auto* bad = routed("bad").mutable_basic_snmp_request();
        bad->mutable_oids()->add_path(1);
        bad->set_typ(v1ctl::GET);
    }
    std::string frame;
    writeV2Frames(requests, frame);
    ASSERT_TRUE(m_sim.sendFrame(static_cast<size_t>(control), frame));

    auto answers = [](const cloudsim::AgentControlLedger& ledger, const std::string& id) {
        std::vector<MessagePtr> out;
        for (const cloudsim::RoutedRecord& r : ledger.received) {
            if (r.message->ctx.routing().request_id() == id && r.message->protocol.v2().has_snmp()) {
                out.push_back(r.message);
            }
        }
        return out;
    };
    auto walkEnded = [&](const cloudsim::AgentControlLedger& ledger) {
        const auto walk = answers(ledger, "walk");
        return !walk.empty() && walk.back()->protocol.v2().snmp().response().has_request_complete();
    };
    ASSERT_TRUE(m_sim.waitForAgentControl([&](const cloudsim::AgentControlLedger& ledger) {
        return answers(ledger, "canary").size() == 1 && answers(ledger, "get").size() == 1 &&
               answers(ledger, "bad").size() == 1 && walkEnded(ledger);
    }));
    const cloudsim::AgentControlLedger ledger = m_sim.agentControl();
    for (const char* id : {"canary", "get", "walk", "bad"}) {
        for (const MessagePtr& answer : answers(ledger, id)) EXPECT_EQ(answer->ctx.routing().conn_id(), "snmp-conn");
    }
    EXPECT_EQ(answers(ledger, "canary")[0]->protocol.v2().snmp().canary_pong().sequence(), 42);

    const auto& get = answers(ledger, "get")[0]->protocol.v2().snmp().basic_snmp_response();
    ASSERT_TRUE(get.has_result()) << get.ShortDebugString();
    ASSERT_EQ(get.result().oids_size(), 1);
    EXPECT_FALSE(get.result().oids(0).snmp_str().empty());

    const auto walk = answers(ledger, "walk");
    ASSERT_GE(walk.size(), 2u);
    for (size_t i = 0; i + 1 < walk.size(); ++i) {
        const auto& response = walk[i]->protocol.v2().snmp().response();
        ASSERT_TRUE(response.has_result()) << response.ShortDebugString();
        EXPECT_EQ(response.result().oids_size(), 2);
    }
    EXPECT_GT(walk.back()->protocol.v2().snmp().response().request_complete().packets().sent().value(), 0);

    const auto& bad = answers(ledger, "bad")[0]->protocol.v2().snmp().response().failure();
    EXPECT_EQ(bad.value(), "Invalid request; no target specified.");
    EXPECT_EQ(bad.packets().sent().value(), 0);
}

}  // namespace
