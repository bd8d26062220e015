// The SNMP actors together against a private snmpd: cloud sessions through
// a stand-in agent (GET, subtree walk, a 10,000-row table walk, requests
// without a target, a dead device) and routed v2 requests through a
// stand-in agent-control actor.

#include <source_location>
#include <gtest/gtest.h>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/OidUtils.h"
#include "agentlib/snmp/SnmpProps.h"
#include "agentlib/snmp/SnmpService.h"
#include "snmp/EngineTestSupport.h"
#include "snmp/SnmpActorTestSupport.h"

namespace v1ctl = agentctrl::type::v1;

namespace {

constexpr int kBigTableRows = 10000;

class SnmpServiceTest : public SessionTest {
protected:
    static void SetUpTestSuite() { startSuiteSnmpd(1, kBigTableRows); }
    static void TearDownTestSuite() { stopSuiteSnmpd(); }

    void SetUp() override {
        SessionTest::SetUp();
        registerSnmpProps();
        m_worker = spawn(ActorProps::globalSnmpWorker(), "GlobalSnmpWorker");
        m_agentState = std::make_shared<FakeAgentState>();
        // Emptied after the system has stopped: a late answer holds its sender.
        m_inboxes.push_back(m_agentState->toCloud);
        ActorRef worker = m_worker;
        m_agent = spawn(fakeAgent(m_agentState, [worker] { return ActorProps::snmpService(worker); }, "SnmpService"),
                        "MainAgent_test");
        ASSERT_TRUE(m_agentState->toCloud->take(isAddEndpoint(-3)).message);
    }

    void TearDown() override {
        {
            std::lock_guard<std::mutex> guard(m_agentState->lock);
            m_agentState->sessions.clear();
        }
        if (m_controllerState) m_controllerState->child.reset();
        m_controlService.reset();
        m_controller.reset();
        m_agent.reset();
        m_worker.reset();
        SessionTest::TearDown();
        ActorProps::resetToPlaceholders();
    }

    // Opens session `id` and takes its registration and `connected`.
    void createSession(int id) {
        auto create = newMessage(SnmpService::kEndpointId);
        create->protocol.mutable_v1()->mutable_gate()->set_create_session(id);
        m_agentState->session(SnmpService::kEndpointId)->tell(m_agent, create);
        Received registered = m_agentState->toCloud->take(isAddEndpoint(id));
        ASSERT_TRUE(registered.message);
        EXPECT_EQ(actorNameText(registered.sender).find("SnmpSession" + std::to_string(id)) != std::string::npos, true);
        Received connected = m_agentState->toCloud->take(snmpCase(SnmpMsg::kConnected));
        ASSERT_TRUE(connected.message);
        EXPECT_EQ(connected.message->id, id);
        EXPECT_EQ(connected.message->v1().snmp().id(), 0);
    }

    // As the agent passes a cloud message to the session registered under its id.
    void fromCloud(std::shared_ptr<Message> message) {
        ActorRef session = m_agentState->session(message->id);
        ASSERT_TRUE(session);
        session->tell(m_agent, std::move(message));
    }

    Received toCloud(int snmpId, SnmpMsg::MsgCase kind, std::source_location where = std::source_location::current()) {
        return m_agentState->toCloud->take(
            [snmpId, kind](const Message& m) {
                return m.v1().has_snmp() && m.v1().snmp().id() == snmpId && m.v1().snmp().msg_case() == kind;
            },
            where);
    }

    static SnmpTarget publicTarget() {
        SnmpTarget target;
        *target.mutable_host() = snmpdDevice(0);
        target.mutable_community()->set_community_string("public");
        target.mutable_community()->set_version(SnmpTarget::SNMP_VER_2C);
        target.mutable_community()->set_indexing(false);
        return target;
    }

    void startController() {
        m_controllerState = std::make_shared<ParentState>();
        m_inboxes.push_back(m_controllerState->inbox);
        ActorRef worker = m_worker;
        m_controller = spawn(recordingParent(m_controllerState, [worker] { return ActorProps::snmpService(worker); },
                                             "AgentControl_SnmpService"),
                             "AgentController_test");
        m_controlService = m_controllerState->waitForChild();
    }

    void routed(const std::string& requestId, const std::function<void(agent::v2::SnmpMsg&)>& fill) {
        auto message = newMessage(Message::kInternalId);
        message->ctx.mutable_routing()->set_conn_id("conn-1");
        message->ctx.mutable_routing()->set_request_id(requestId);
        fill(*message->protocol.mutable_v2()->mutable_snmp());
        m_controlService->tell(m_controller, message);
    }

    // The next routed answer for `requestId`.
    MessagePtr routedAnswer(const std::string& requestId) {
        Received got = m_controllerState->inbox->take([requestId](const Message& m) {
            return m.ctx.routing().request_id() == requestId;
        });
        return got.message;
    }

    ActorRef m_worker;
    std::shared_ptr<FakeAgentState> m_agentState;
    ActorRef m_agent;
    std::shared_ptr<ParentState> m_controllerState;
    ActorRef m_controller;
    ActorRef m_controlService;
};

TEST_F(SnmpServiceTest, SessionGetAndSubtreeWalk) {
    createSession(17);
    auto setTarget = snmpMessage(17, 1);
    *snmpOf(setTarget).mutable_set_target() = publicTarget();
    fromCloud(setTarget);

    auto get = snmpMessage(17, 7);
    snmpOf(get).mutable_request()->set_typ(SnmpRequest::GET);
    snmpOf(get).mutable_request()->set_maxrepetitions(0);
    *snmpOf(get).mutable_request()->add_oids() = oidOf("1.3.6.1.2.1.1.5.0");
    fromCloud(get);
    Received result = toCloud(7, SnmpMsg::kResult);
    ASSERT_TRUE(result.message);
    EXPECT_EQ(result.message->id, 17);
    ASSERT_EQ(result.message->v1().snmp().result().oids_size(), 1);
    EXPECT_TRUE(result.message->v1().snmp().result().oids(0).has_snmp_str());
    EXPECT_TRUE(toCloud(7, SnmpMsg::kClearRequest).message);

    auto settings = snmpMessage(17, 2);
    snmpOf(settings).mutable_settings()->set_maxrepetitions(10);
    fromCloud(settings);
    auto walk = snmpMessage(17, 8);
    *snmpOf(walk).mutable_walk()->mutable_oid() = oidOf("1.3.6.1.2.1.1");
    fromCloud(walk);
    Received walked = toCloud(8, SnmpMsg::kResult);
    ASSERT_TRUE(walked.message);
    const auto& bindings = walked.message->v1().snmp().result().oids();
    EXPECT_GE(bindings.size(), 7);
    for (int i = 0; i < bindings.size(); ++i) {
        EXPECT_EQ(oidText(bindings.Get(i)).rfind("1.3.6.1.2.1.1.", 0), 0u);
        if (i > 0) {
            EXPECT_TRUE(oidLess(bindings.Get(i - 1), bindings.Get(i)));
        }
    }
    EXPECT_TRUE(toCloud(8, SnmpMsg::kClearRequest).message);
}

TEST_F(SnmpServiceTest, RequestWithoutTargetIsAnsweredAndTheSessionStays) {
    createSession(18);
    auto get = snmpMessage(18, 3);
    snmpOf(get).mutable_request()->set_typ(SnmpRequest::GET);
    snmpOf(get).mutable_request()->set_maxrepetitions(0);
    *snmpOf(get).mutable_request()->add_oids() = oidOf("1.3.6.1.2.1.1.5.0");
    fromCloud(get);
    Received failure = toCloud(3, SnmpMsg::kFailure);
    ASSERT_TRUE(failure.message);
    EXPECT_EQ(failure.message->v1().snmp().failure().value(), "No target");
    EXPECT_TRUE(toCloud(3, SnmpMsg::kClearRequest).message);

    // A table walk without a target ends with the worker's failure.
    auto walk = snmpMessage(18, 5);
    *snmpOf(walk).mutable_walk_rows()->add_oids() = oidOf(std::string(kBigTableEntry) + ".1");
    snmpOf(walk).mutable_walk_rows()->set_time_filtered(false);
    fromCloud(walk);
    Received walkFailure = toCloud(5, SnmpMsg::kFailure);
    ASSERT_TRUE(walkFailure.message);
    EXPECT_EQ(walkFailure.message->v1().snmp().failure().value(), "No target");

    // The same request with its own target is served by the same session.
    auto again = copyMessage(*get);
    snmpOf(again).set_id(4);
    *snmpOf(again).mutable_request()->mutable_target() = publicTarget();
    fromCloud(again);
    EXPECT_TRUE(toCloud(4, SnmpMsg::kResult).message);
    EXPECT_TRUE(toCloud(4, SnmpMsg::kClearRequest).message);
    EXPECT_EQ(m_agentState->toCloud->count(snmpCase(SnmpMsg::kClearRequest)), 0u);
}

TEST_F(SnmpServiceTest, TableWalkOfTenThousandRows) {
    createSession(19);
    auto walk = snmpMessage(19, 9);
    SnmpWalkRows* rows = snmpOf(walk).mutable_walk_rows();
    for (int column = 1; column <= 3; ++column) {
        *rows->add_oids() = oidOf(std::string(kBigTableEntry) + "." + std::to_string(column));
    }
    rows->set_time_filtered(false);
    rows->set_max_repetitions(50);
    *rows->mutable_target() = publicTarget();
    fromCloud(walk);

    for (int row = 1; row <= kBigTableRows; ++row) {
        Received got = m_agentState->toCloud->take([](const Message& m) { return m.v1().has_snmp(); });
        ASSERT_TRUE(got.message) << "row " << row;
        const SnmpMsg& snmp = got.message->v1().snmp();
        ASSERT_TRUE(snmp.has_result()) << "row " << row << ": " << snmp.ShortDebugString();
        ASSERT_EQ(snmp.id(), 9);
        ASSERT_EQ(snmp.result().oids_size(), 3);
        // Newest cell first: column 3, 2, 1 of the same row.
        ASSERT_EQ(snmp.result().oids(2).i(), row);
        ASSERT_EQ(snmp.result().oids(0).l(), row * 7);
    }
    Received complete = toCloud(9, SnmpMsg::kRequestComplete);
    ASSERT_TRUE(complete.message);
    EXPECT_EQ(complete.message->v1().snmp().request_complete().oids_size(), 3);
    const auto& packets = complete.message->v1().snmp().request_complete().packets();
    EXPECT_EQ(packets.sent(), packets.received());
    EXPECT_GE(packets.sent(), kBigTableRows / 50);
    EXPECT_EQ(m_agentState->toCloud->count(snmpCase(SnmpMsg::kClearRequest)), 0u);
}

TEST_F(SnmpServiceTest, DeadDeviceEndsTheTableWalkWithTimedOut) {
    BlackHole dead;
    createSession(20);
    auto walk = snmpMessage(20, 5);
    SnmpWalkRows* rows = snmpOf(walk).mutable_walk_rows();
    *rows->add_oids() = oidOf(std::string(kBigTableEntry) + ".1");
    rows->set_time_filtered(false);
    *rows->mutable_target() = publicTarget();
    rows->mutable_target()->mutable_host()->set_port(dead.port());
    rows->set_num_retries(0);
    rows->mutable_request_timeout()->set_nanos(200000000);
    fromCloud(walk);
    Received failure = toCloud(5, SnmpMsg::kFailure);
    ASSERT_TRUE(failure.message);
    EXPECT_EQ(failure.message->v1().snmp().failure().value(), "Timed out.");
    EXPECT_EQ(failure.message->v1().snmp().failure().typ(), SnmpFailure::TIMEOUT);
}

TEST_F(SnmpServiceTest, RoutedRequestsAreAnsweredWithTheirRouting) {
    startController();
    const std::string host = "127.0.0.1:" + std::to_string(g_snmpd->port(0));
    auto fillTarget = [host](agent::v2::SnmpTarget* target) {
        target->set_host(host);
        target->mutable_method()->mutable_community()->set_version(v1ctl::SNMP_VERSION_2C);
        target->mutable_method()->mutable_community()->set_community_string("public");
    };

    routed("ping-1", [](agent::v2::SnmpMsg& m) { m.mutable_canary_ping()->set_sequence(42); });
    MessagePtr pong = routedAnswer("ping-1");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->protocol.v2().snmp().canary_pong().sequence(), 42);
    EXPECT_EQ(pong->ctx.routing().conn_id(), "conn-1");

    routed("get-1", [&](agent::v2::SnmpMsg& m) {
        auto* request = m.mutable_basic_snmp_request();
        for (int part : {1, 3, 6, 1, 2, 1, 1, 5, 0}) request->mutable_oids()->add_path(part);
        request->set_typ(v1ctl::GET);
        fillTarget(request->mutable_target());
    });
    MessagePtr got = routedAnswer("get-1");
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->protocol.v2().snmp().basic_snmp_response().has_result());
    EXPECT_EQ(got->protocol.v2().snmp().basic_snmp_response().result().oids_size(), 1);

    // A walk of snmpd's object resources table: one answer per row, then the end.
    routed("walk-1", [&](agent::v2::SnmpMsg& m) {
        auto* request = m.mutable_request();
        for (int column : {2, 3}) {
            auto* oid = request->add_oids();
            for (int part : {1, 3, 6, 1, 2, 1, 1, 9, 1}) oid->add_path(part);
            oid->add_path(column);
        }
        fillTarget(request->mutable_target());
        request->mutable_settings()->mutable_max_repetitions()->set_value(5);
    });
    int rows = 0;
    for (;;) {
        MessagePtr answer = routedAnswer("walk-1");
        ASSERT_TRUE(answer);
        const auto& response = answer->protocol.v2().snmp().response();
        if (response.has_result()) {
            EXPECT_EQ(response.result().oids_size(), 2);
            ++rows;
            continue;
        }
        ASSERT_TRUE(response.has_request_complete()) << answer->protocol.ShortDebugString();
        EXPECT_GT(response.request_complete().packets().sent().value(), 0);
        break;
    }
    EXPECT_GT(rows, 0);

    routed("bad-1", [](agent::v2::SnmpMsg& m) {
        m.mutable_basic_snmp_request()->mutable_oids()->add_path(1);
        m.mutable_basic_snmp_request()->set_typ(v1ctl::GET);
    });
    MessagePtr refused = routedAnswer("bad-1");
    ASSERT_TRUE(refused);
    const auto& failure = refused->protocol.v2().snmp().response().failure();
    EXPECT_EQ(failure.value(), "Invalid request; no target specified.");
    EXPECT_EQ(failure.packets().sent().value(), 0);
}

}  // namespace
