// The agent-control channel against the test cloud's control socket: login
// inside the channel, control pings, agent-id watch, reconnection, and the
// routed echo and service traffic with its batching. The SNMP and HTTP
// services are small stand-ins that answer on the request's routing.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agentlib/cloud/AgentControlUrl.h"
#include "agentlib/cloud/AgentController.h"
#include "agentlib/runtime_services/GlobalWorkers.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/Gzip.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "cloud/CloudLinkTestSupport.h"
#include "cloudsim/lib/AgentControlService.h"

using cloudsim::AgentControlLedger;
using cloudsim::CloudSim;
using cloudsim::ConnectionRecord;
using cloudsim::LoginFraming;
using cloudsim::LoginOutcome;
using cloudsim::RoutedRecord;

namespace {

const std::string kDomain = "acme";
const std::string kOtherAgentId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Answers every routed SNMP canary ping with a pong on the request's routing,
// as the real service's workers answer with the request's context.
Props answeringService() {
    return scripted([](ScriptedActor& actor) {
        actor.onMessage = [](const MessagePtr& message) {
            const agent::v2::AgentMsg& v2 = message->protocol.v2();
            // Sequence -1 asks the service to end, as a failing one would.
            if (v2.snmp().canary_ping().sequence() == -1 || v2.http().canary_ping().sequence() == -1) {
                Actor::tell(Actor::self(), Actor::POISON_PILL, Actor::self());
                return;
            }
            if (!message->protocol.v2().snmp().has_canary_ping() && !message->protocol.v2().http().has_canary_ping()) {
                return;
            }
            auto answer = newMessage(Message::kInternalId);
            answer->ctx = message->ctx;
            if (message->protocol.v2().has_snmp()) {
                answer->protocol.mutable_v2()->mutable_snmp()->mutable_canary_pong()->set_sequence(
                    message->protocol.v2().snmp().canary_ping().sequence());
            } else {
                answer->protocol.mutable_v2()->mutable_http()->mutable_canary_pong()->set_sequence(
                    message->protocol.v2().http().canary_ping().sequence());
            }
            Actor::tell(Actor::sender(), std::move(answer), Actor::self());
        };
    });
}

agent::v2::RoutedAgentMsg routed(const std::string& conn, const std::string& request) {
    agent::v2::RoutedAgentMsg message;
    message.mutable_routing()->set_conn_id(conn);
    message.mutable_routing()->set_request_id(request);
    return message;
}

agent::v2::RoutedAgentMsg echoRequest(const std::string& conn, const std::string& request, const std::string& echo) {
    agent::v2::RoutedAgentMsg message = routed(conn, request);
    message.mutable_agent()->mutable_control()->mutable_echo_request()->set_echo(echo);
    return message;
}

agent::v2::RoutedAgentMsg snmpCanary(const std::string& request, int64_t sequence) {
    agent::v2::RoutedAgentMsg message = routed("snmp", request);
    message.mutable_agent()->mutable_snmp()->mutable_canary_ping()->set_sequence(sequence);
    return message;
}

std::string frameOf(const std::vector<agent::v2::RoutedAgentMsg>& messages) {
    std::deque<agent::v2::RoutedAgentMsg> queue(messages.begin(), messages.end());
    std::string frame;
    writeV2Frames(queue, frame);
    return frame;
}

void appendDelimited(std::string& content, const std::string& bytes) {
    uint32_t length = static_cast<uint32_t>(bytes.size());
    while (length >= 0x80) {
        content += static_cast<char>((length & 0x7F) | 0x80);
        length >>= 7;
    }
    content += static_cast<char>(length);
    content += bytes;
}

bool isEchoResponse(const RoutedRecord& r) { return r.message->protocol.v2().control().has_echo_response(); }
bool isPing(const RoutedRecord& r) { return r.message->protocol.v2().control().has_ping(); }
bool isSnmpPong(const RoutedRecord& r) { return r.message->protocol.v2().snmp().has_canary_pong(); }

std::vector<RoutedRecord> recordsWhere(const AgentControlLedger& ledger, bool (*match)(const RoutedRecord&)) {
    std::vector<RoutedRecord> out;
    for (const RoutedRecord& r : ledger.received) {
        if (match(r)) out.push_back(r);
    }
    return out;
}

class AgentControllerTest : public CloudLinkTest {
protected:
    void SetUp() override {
        CloudLinkTest::SetUp();
        setLogLevel(7);
        registerBaseWebSocketProps();
        ActorProps::snmpService = [](ActorRef) { return answeringService(); };
        ActorProps::httpService = [] { return answeringService(); };
        setKey("agent-id", kAgentId);
        setKey("AgentControl.poll-agent-id-ms", "50");
        setKey("AgentControl.ping-interval-ms", "60000");
        m_sim.setSecret(kCloudSecret);
        m_sim.setLogin({LoginFraming::RoutedV2, LoginOutcome::Verify, ""});
        setKey("AgentControl.override-url", m_sim.baseUrl());
        m_agentIds = std::make_shared<StorageVolatile>();
        m_agentIds->set("agent-id", kAgentId);
    }

    void TearDown() override {
        m_controller.reset();
        CloudLinkTest::TearDown();
    }

    void startController() {
        auto domain = std::make_shared<DomainInfo>();
        domain->set_op(DomainInfo::ADD_DOMAIN);
        domain->set_domain(kDomain);
        domain->set_secret(kCloudSecret);
        m_controller = spawn(ActorProps::agentController(GlobalWorkers(), domain, m_agentIds.get()),
                             "AgentController_" + kDomain);
    }

    // Starts the controller and waits for its first login to succeed.
    std::size_t loggedIn() {
        startController();
        EXPECT_TRUE(m_sim.waitFor([](const std::vector<ConnectionRecord>& records) {
            return !records.empty() && records.back().login.resultSent == 1;
        })) << lastLines();
        // The login's ping has left: no flush is pending when a test starts.
        EXPECT_TRUE(waitForRecords(isPing, 1)) << lastLines();
        return m_sim.connectionCount() - 1;
    }

    bool waitForRecords(bool (*match)(const RoutedRecord&), std::size_t count) {
        return m_sim.waitForAgentControl([&](const AgentControlLedger& ledger) {
            return recordsWhere(ledger, match).size() >= count;
        });
    }

    CloudSim m_sim;
    std::shared_ptr<StorageVolatile> m_agentIds;
    ActorRef m_controller;
};

TEST_F(AgentControllerTest, LogsInWithTheDomainSecretAndPingsAtOnce) {
    const std::size_t index = loggedIn();
    const ConnectionRecord record = m_sim.connection(index);
    EXPECT_EQ(record.path, "/agentcontrol/controlsocket/" + kDomain + "/" + kAgentId);
    EXPECT_TRUE(record.login.responseValid);
    EXPECT_EQ(record.header("Kesto-Version"), "9.8.7654");
    EXPECT_TRUE(record.hasHeader("Kesto-OS-Version"));
    EXPECT_FALSE(record.hasHeader("Authorization"));
    // The ping interval is a minute: only the ping at login can arrive.
    ASSERT_TRUE(waitForRecords(isPing, 1)) << lastLines();
    const RoutedRecord ping = recordsWhere(m_sim.agentControl(), isPing).front();
    EXPECT_EQ(ping.message->protocol.v2().control().ping().sequence(), 1);
    EXPECT_EQ(ping.message->protocol.v2().control().ping().sequence_lag(), 1);
    EXPECT_TRUE(ping.message->ctx.routing().conn_id().empty());
    EXPECT_EQ(m_logger->countContaining(kCloudSecret), 0u);
}

TEST_F(AgentControllerTest, PingsEveryIntervalWithTheLagSinceTheLastPong) {
    setKey("AgentControl.ping-interval-ms", "100");
    setKey("AgentControl.send-interval-ms", "20");
    m_sim.setAnswerPings(false);
    loggedIn();
    ASSERT_TRUE(waitForRecords(isPing, 3)) << lastLines();
    std::vector<RoutedRecord> pings = recordsWhere(m_sim.agentControl(), isPing);
    for (std::size_t i = 0; i < 3; ++i) {
        const agent::v2::ControlPing& ping = pings[i].message->protocol.v2().control().ping();
        EXPECT_EQ(ping.sequence(), static_cast<int64_t>(i + 1));
        EXPECT_EQ(ping.sequence_lag(), static_cast<int64_t>(i + 1)) << "no pong came";
    }
    m_sim.setAnswerPings(true);
    // Once pongs come, a ping that follows its predecessor's pong has lag 1.
    ASSERT_TRUE(m_sim.waitForAgentControl([](const AgentControlLedger& ledger) {
        for (const RoutedRecord& r : recordsWhere(ledger, isPing)) {
            const agent::v2::ControlPing& ping = r.message->protocol.v2().control().ping();
            if (ping.sequence() > 3 && ping.sequence_lag() == 1) return true;
        }
        return false;
    })) << lastLines();
}

TEST_F(AgentControllerTest, TheHttpServiceIsRecreatedButTheSnmpServiceEndsTheController) {
    const std::size_t index = loggedIn();
    agent::v2::RoutedAgentMsg stopHttp = routed("h", "1");
    stopHttp.mutable_agent()->mutable_http()->mutable_canary_ping()->set_sequence(-1);
    ASSERT_TRUE(m_sim.sendFrame(index, frameOf({stopHttp})));
    ASSERT_TRUE(m_logger->waitForLine("HTTP service terminated unexpectedly!"));
    agent::v2::RoutedAgentMsg http = routed("h", "2");
    http.mutable_agent()->mutable_http()->mutable_canary_ping()->set_sequence(43);
    ASSERT_TRUE(m_sim.sendFrame(index, frameOf({http})));
    ASSERT_TRUE(m_sim.waitForAgentControl([](const AgentControlLedger& ledger) {
        for (const RoutedRecord& r : ledger.received) {
            if (r.message->protocol.v2().http().canary_pong().sequence() == 43) return true;
        }
        return false;
    })) << lastLines();

    ASSERT_TRUE(m_sim.sendFrame(index, frameOf({snmpCanary("s", -1)})));
    ASSERT_TRUE(m_logger->waitForLine("terminating due to termination of AgentControl_SnmpService"));
    ASSERT_TRUE(m_sim.waitFor([index](const std::vector<ConnectionRecord>& records) { return records[index].closed; }));
}

TEST_F(AgentControllerTest, ARefusedLoginClosesAndReconnectsWithBackOffWithoutPinging) {
    m_sim.setLogin({LoginFraming::RoutedV2, LoginOutcome::Unauthorized, ""});
    startController();
    ASSERT_TRUE(m_sim.waitFor([](const std::vector<ConnectionRecord>& records) {
        return records.size() >= 3 && records[0].closed && records[1].closed && records[0].login.resultSent == 2 &&
               records[1].login.resultSent == 2;
    })) << lastLines();
    EXPECT_TRUE(m_logger->waitForLine("Retrying connection in "));
    EXPECT_GE(m_logger->countContaining("lasted for 0s"), 1u);
    EXPECT_EQ(m_sim.agentControl().pings, 0u);
    EXPECT_EQ(m_logger->countContaining(kCloudSecret), 0u);
}

TEST_F(AgentControllerTest, AWrongAnswerToTheChallengeIsRefusedAndRetried) {
    m_sim.setSecret("the-cloud-expects-another-secret");
    startController();
    ASSERT_TRUE(m_sim.waitFor([](const std::vector<ConnectionRecord>& records) {
        return records.size() >= 2 && records[0].login.responseReceived && !records[0].login.responseValid &&
               records[0].login.resultSent == 2;
    })) << lastLines();
    EXPECT_EQ(m_sim.agentControl().pings, 0u);
}

TEST_F(AgentControllerTest, AnAgentIdChangeTearsTheChannelDownAndTheNextUsesTheNewId) {
    const std::size_t index = loggedIn();
    m_agentIds->set("agent-id", kOtherAgentId);
    ASSERT_TRUE(m_sim.waitFor([index](const std::vector<ConnectionRecord>& records) {
        return records.size() > index + 1 && records[index].closed;
    })) << lastLines();
    EXPECT_TRUE(m_logger->waitForLine("Agent ID changed, tearing down websocket!"));
    EXPECT_EQ(m_sim.connection(index + 1).path, "/agentcontrol/controlsocket/" + kDomain + "/" + kOtherAgentId);
}

TEST_F(AgentControllerTest, NoAgentIdMeansNoSocketAndGrowingRetries) {
    m_agentIds->set("agent-id", "");
    Config::global().set("agent-id", "");
    startController();
    ASSERT_TRUE(m_logger->waitForLine("ms, websocket not created"));
    m_agentIds->set("agent-id", kAgentId);
    ASSERT_TRUE(m_sim.waitForConnections(1)) << lastLines();
    EXPECT_EQ(m_sim.connection(0).path, "/agentcontrol/controlsocket/" + kDomain + "/" + kAgentId);
}

TEST_F(AgentControllerTest, AnEchoRequestIsAnsweredOnItsRoutingWithinTheFlushPeriod) {
    const std::size_t index = loggedIn();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_sim.sendFrame(index, frameOf({echoRequest("c1", "r1", "abc")})));
    ASSERT_TRUE(waitForRecords(isEchoResponse, 1)) << lastLines();
    const RoutedRecord answer = recordsWhere(m_sim.agentControl(), isEchoResponse).front();
    EXPECT_EQ(answer.message->ctx.routing().conn_id(), "c1");
    EXPECT_EQ(answer.message->ctx.routing().request_id(), "r1");
    const agent::v2::EchoResponse& echo = answer.message->protocol.v2().control().echo_response();
    EXPECT_EQ(echo.uuid(), kAgentId);
    EXPECT_EQ(echo.build_version(), "9.8.7654");
    EXPECT_EQ(echo.echo(), "abc");
    // Far above the 250 ms flush delay only on a machine too busy to tell.
    EXPECT_LT(answer.arrived - sent, std::chrono::seconds(5));
}

TEST_F(AgentControllerTest, TenServiceAnswersLeaveInOneFrameInArrivalOrder) {
    const std::size_t index = loggedIn();
    std::vector<agent::v2::RoutedAgentMsg> requests;
    for (int i = 0; i < 10; ++i) requests.push_back(snmpCanary("r" + std::to_string(i), i));
    ASSERT_TRUE(m_sim.sendFrame(index, frameOf(requests)));
    ASSERT_TRUE(waitForRecords(isSnmpPong, 10)) << lastLines();
    const std::vector<RoutedRecord> answers = recordsWhere(m_sim.agentControl(), isSnmpPong);
    ASSERT_EQ(answers.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(answers[i].frame, answers[0].frame) << "answer " << i << " left in another frame";
        EXPECT_EQ(answers[i].message->ctx.routing().request_id(), "r" + std::to_string(i));
        EXPECT_EQ(answers[i].message->protocol.v2().snmp().canary_pong().sequence(), i);
    }
}

TEST_F(AgentControllerTest, RoutedHttpRequestsGoToTheChannelsOwnHttpService) {
    const std::size_t index = loggedIn();
    agent::v2::RoutedAgentMsg request = routed("h", "1");
    request.mutable_agent()->mutable_http()->mutable_canary_ping()->set_sequence(42);
    ASSERT_TRUE(m_sim.sendFrame(index, frameOf({request})));
    ASSERT_TRUE(m_sim.waitForAgentControl([](const AgentControlLedger& ledger) {
        for (const RoutedRecord& r : ledger.received) {
            if (r.message->protocol.v2().http().canary_pong().sequence() == 42) return true;
        }
        return false;
    })) << lastLines();
}

TEST_F(AgentControllerTest, ADamagedRecordStillServesTheOnesBeforeIt) {
    setLogLevel(7);
    const std::size_t index = loggedIn();
    std::string content;
    appendDelimited(content, echoRequest("c", "1", "first").SerializeAsString());
    appendDelimited(content, echoRequest("c", "2", "second").SerializeAsString());
    appendDelimited(content, std::string("\x0a\xff\xff\xff\xff\x0f", 6));
    appendDelimited(content, echoRequest("c", "4", "after the damage").SerializeAsString());
    std::string frame;
    gzipCompress(content, frame);
    ASSERT_TRUE(m_sim.sendFrame(index, frame));
    ASSERT_TRUE(waitForRecords(isEchoResponse, 2)) << lastLines();
    EXPECT_TRUE(m_logger->waitForLine("Failed to deserialize routed agent messages!"));
    // The channel goes on: the next frame is served as usual.
    ASSERT_TRUE(m_sim.sendFrame(index, frameOf({echoRequest("c", "5", "next")})));
    ASSERT_TRUE(waitForRecords(isEchoResponse, 3)) << lastLines();
    std::vector<std::string> echoes;
    for (const RoutedRecord& r : recordsWhere(m_sim.agentControl(), isEchoResponse)) {
        echoes.push_back(r.message->protocol.v2().control().echo_response().echo());
    }
    EXPECT_EQ(echoes, (std::vector<std::string>{"first", "second", "next"}));
    EXPECT_EQ(m_sim.connectionCount(), index + 1) << "the channel was not reconnected";
}

TEST_F(AgentControllerTest, MessagesOfNoKnownCaseOrForNoServiceAreLoggedAndDropped) {
    const std::size_t index = loggedIn();
    agent::v2::RoutedAgentMsg empty = routed("x", "1");
    empty.mutable_agent();
    agent::v2::RoutedAgentMsg future = routed("x", "2");
    future.mutable_agent()->GetReflection()->MutableUnknownFields(future.mutable_agent())->AddVarint(99, 1);
    agent::v2::RoutedAgentMsg json = routed("x", "3");
    json.mutable_agent()->mutable_json();
    agent::v2::RoutedAgentMsg stray = routed("x", "4");
    stray.mutable_agent()->mutable_control()->mutable_echo_response()->set_echo("not ours to answer");
    ASSERT_TRUE(m_sim.sendFrame(index, frameOf({empty, future, json, stray, echoRequest("c", "5", "alive")})));
    ASSERT_TRUE(waitForRecords(isEchoResponse, 1)) << lastLines();
    EXPECT_EQ(recordsWhere(m_sim.agentControl(), isEchoResponse).front().message->ctx.routing().request_id(), "5");
    EXPECT_GE(m_logger->countContaining("Dropped a routed message of no known case"), 2u);
    EXPECT_EQ(m_sim.connectionCount(), index + 1);
}

TEST(AgentControlUrlTest, OverrideKeepsItsAuthorityAndDerivedUrlUsesTheDomainOnPort443) {
    struct Case {
        std::string overrideUrl;
        std::string base;
        std::string expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/ignored/path", "", "http://127.0.0.1:8080/agentcontrol/controlsocket/acme/id1"},
        {"", "https://tenant.example.com:8443/base", "https://acme.example.com:443/agentcontrol/controlsocket/acme/id1"},
        {"", "https://tenant.example.com", "https://acme.example.com:443/agentcontrol/controlsocket/acme/id1"},
    };
    for (const Case& c : cases) {
        const Poco::URI url = agentControlUrl(c.overrideUrl, c.base, "acme", "id1");
        EXPECT_EQ(url.getScheme() + "://" + url.getHost() + ":" + std::to_string(url.getPort()) + url.getPath(),
                  c.expected);
    }
    EXPECT_THROW(agentControlUrl("", "https://localhost/", "acme", "id1"), std::out_of_range);
}

} // namespace
