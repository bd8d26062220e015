// The agent as the switch between the link and the session actors, and its
// gate handling, with a fake WebSocket actor.

#include "cloud/AgentTestSupport.h"

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/SystemTimer.h"
#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/LinkDurations.h"

namespace {

bool isReply(const Message& m, int id, const std::string& bytes) {
    return m.id == id && m.v1().tcp_event().received() == bytes;
}

TEST_F(AgentTest, RepliesGoOutOnlyFromTheOwnerWhileConnected) {
    startAgent();
    auto a = std::make_shared<Inbox>();
    auto b = std::make_shared<Inbox>();
    ActorRef ownerOf5 = session(5, a, "Session5");
    ActorRef ownerOf6 = session(6, b, "Session6");
    // Not connected yet: held for the link, unacknowledged, and sent first
    // once the association resumes.
    m_agent->tell(ownerOf5, sessionReply(5, "early"));
    connected();
    // Resumes association 0, the agent's own at its start: sessions stay.
    associate(0, -1);
    EXPECT_TRUE(m_ws->take([](const Message& m) { return isReply(m, 5, "early"); }).message);
    drain();
    auto reply = sessionReply(5, "mine");
    m_agent->tell(ownerOf5, reply);
    Received out = m_ws->take([](const Message& m) { return isReply(m, 5, "mine"); });
    EXPECT_EQ(out.message.get(), reply.get());
    EXPECT_EQ(out.sender, m_agent);
    // Another actor's id: dropped, with the error line.
    m_agent->tell(ownerOf6, sessionReply(5, "stolen"));
    drain();
    EXPECT_EQ(linkCount([](const Message& m) { return isReply(m, 5, "stolen"); }), 0u);
    EXPECT_EQ(linkCount([](const Message& m) { return isReply(m, 5, "early"); }), 0u) << "sent once";
    EXPECT_TRUE(m_logger->waitForLine("validSessionSender: invalid from! 5"));
    // Cloud to session, and an id nobody registered.
    auto command = gateMessage([](GateMsg& g) { g.set_session_closed(1); }, 6);
    fromLink(command);
    Received routed = b->take([](const Message& m) { return m.id == 6; });
    EXPECT_EQ(routed.message.get(), command.get());
    fromLink(sessionReply(4242, "nobody"));
    drain();
    EXPECT_FALSE(agentEndedNow());
}

TEST_F(AgentTest, RepliesWhileNegotiatingWaitForTheResumeAfterTheReplay) {
    startAgent();
    auto a = std::make_shared<Inbox>();
    ActorRef owner = session(5, a, "Session5");
    connected();
    for (const char* text : {"r1", "r2", "r3"}) m_agent->tell(owner, sessionReply(5, text));
    drain();
    EXPECT_EQ(linkCount([](const Message& m) { return m.id == 5; }), 0u);
    // The association id is still 0: this associate resumes it.
    associate(0, 40);
    m_ws->take([](const Message& m) { return isWebSocketControl(m, WebSocketControl::REPLAY); });
    for (const char* text : {"r1", "r2", "r3"}) {
        Received next = m_ws->take([](const Message& m) { return m.id == 5 || m.v1().gate().has_ips(); });
        while (next.message && next.message->v1().gate().has_ips()) {
            next = m_ws->take([](const Message& m) { return m.id == 5 || m.v1().gate().has_ips(); });
        }
        ASSERT_TRUE(next.message);
        EXPECT_EQ(next.message->v1().tcp_event().received(), text);
    }
    EXPECT_EQ(m_statusStorage.getString("connectionState"), "1");
}

// While what waits for the cloud is at its bound, the cloud's requests for
// sessions wait in the agent (answers without a window of their own would
// pile up otherwise); the link's word that it has room lets them go, in order.
TEST_F(AgentTest, CloudRequestsWaitWhileTheLinkIsFullThenGoOnInOrder) {
    startAgent();
    auto a = std::make_shared<Inbox>();
    ActorRef owner = session(5, a, "Session5");
    connected();
    associate(0, -1);
    drain();
    ASSERT_TRUE(*m_linkAssociation);
    Association& link = **m_linkAssociation;
    link.setWaitBound(100);
    link.setHeldBytes(100);
    fromLink(sessionReply(5, "one"));
    fromLink(sessionReply(5, "two"));
    drain();
    EXPECT_EQ(a->count([](const Message& m) { return m.id == 5; }), 0u);
    link.setHeldBytes(0);
    ASSERT_TRUE(link.takeWaitingForRoom()) << "the agent asked to be told";
    m_agent->tell(m_link, Association::LinkHasRoom());
    for (const char* text : {"one", "two"}) {
        Received next = a->take([](const Message& m) { return m.id == 5; });
        ASSERT_TRUE(next.message);
        EXPECT_EQ(next.message->v1().tcp_event().received(), text);
    }
    // With room, requests pass at once.
    fromLink(sessionReply(5, "three"));
    EXPECT_TRUE(a->take([](const Message& m) { return isReply(m, 5, "three"); }).message);
}

// Replies held for a link that came back under a new association cannot be
// delivered: the session is closed towards the cloud and the loss logged.
TEST_F(AgentTest, ANewAssociationClosesSessionsWhoseHeldRepliesWereLost) {
    startAgent();
    auto a = std::make_shared<Inbox>();
    ActorRef owner = session(5, a, "Session5");
    connected();
    for (const char* text : {"lost-1", "lost-2"}) m_agent->tell(owner, sessionReply(5, text));
    drain();
    cloudGate([](GateMsg& g) { g.mutable_continue_(); });
    ActorCell::awaitTermination(owner);
    EXPECT_TRUE(m_ws->take([](const Message& m) {
                        return m.id == 0 && m.v1().gate().has_session_closed() && m.v1().gate().session_closed() == 5;
                    }).message);
    EXPECT_TRUE(m_logger->waitForLine("session 5 closed: "));
    EXPECT_TRUE(m_logger->waitForLine("bytes of replies held for the cloud were lost with the association"));
    EXPECT_EQ(linkCount([](const Message& m) { return m.id == 5; }), 0u);
}

TEST_F(AgentTest, TheSuspendQueueLimitEndsTheProcess) {
    setKey("Agent.max-suspend-queue", "3");
    startAgent(true);
    auto a = std::make_shared<Inbox>();
    ActorRef owner = session(5, a, "Session5");
    connected();
    for (int i = 0; i < 4; ++i) m_agent->tell(owner, sessionReply(5, std::to_string(i)));
    EXPECT_TRUE(agentEnded());
    EXPECT_TRUE(m_logger->waitForLine("suspend queue limit reached"));
}

TEST_F(AgentTest, ADuplicateSessionIdIsRefusedAndTheFirstOwnerKeepsIt) {
    startAgent();
    auto a = std::make_shared<Inbox>();
    auto b = std::make_shared<Inbox>();
    ActorRef first = session(9, a, "First9");
    ActorRef second = session(9, b, "Second9");
    ActorCell::awaitTermination(second);
    EXPECT_TRUE(m_logger->waitForLine("addSession id 9"));
    fromLink(sessionReply(9, "for the first"));
    Received routed = a->take([](const Message& m) { return m.id == 9; });
    EXPECT_TRUE(routed.message);
    EXPECT_FALSE(agentEndedNow());
}

TEST_F(AgentTest, ANewAssociationStopsSessionsKeepsServicesAndShutsChildrenDown) {
    startAgent();
    auto s = std::make_shared<Inbox>();
    auto svc = std::make_shared<Inbox>();
    ActorRef sessionActor = session(11, s, "Session11");
    ActorRef service = session(-1, svc, "Service");
    connected();
    cloudGate([](GateMsg& g) { g.mutable_continue_(); });
    ActorCell::awaitTermination(sessionActor);
    Received shutdown = m_parent->take([](const Message& m) {
        return m.v1().internal().has_domain_info() &&
               m.v1().internal().domain_info().op() == DomainInfo::SHUTDOWN_CHILDREN;
    });
    EXPECT_EQ(shutdown.message->v1().internal().domain_info().domain(), "acme");
    m_ws->take([](const Message& m) { return isWebSocketControl(m, WebSocketControl::RESET); });
    // The service still gets its traffic; the stopped session's end is not
    // reported to the cloud.
    fromLink(sessionReply(-1, "svc"));
    EXPECT_TRUE(svc->take([](const Message& m) { return m.id == -1; }).message);
    drain();
    EXPECT_EQ(linkCount([](const Message& m) { return m.v1().gate().has_session_closed(); }), 0u);
    EXPECT_EQ(m_statusStorage.getString("connectionState"), "1");
}

TEST_F(AgentTest, ACloudCloseBeforeRegistrationStopsTheLateSession) {
    startAgent();
    connected();
    associate(5, -1);
    cloudGate([](GateMsg& g) { g.set_session_closed(21); });
    auto s = std::make_shared<Inbox>();
    ActorRef late = session(21, s, "Late21");
    ActorCell::awaitTermination(late);
    // A session ending by itself is reported once.
    auto t = std::make_shared<Inbox>();
    ActorRef ends = session(22, t, "Ends22");
    drain();
    ends->tell(ActorRef(), Actor::POISON_PILL);
    Received closed = m_ws->take([](const Message& m) {
        return m.id == 0 && m.v1().gate().has_session_closed() && m.v1().gate().session_closed() == 22;
    });
    EXPECT_TRUE(closed.message);
}

struct GateInput {
    const char* name;
    std::function<MessagePtr()> make;
};

class AgentBadGateTest : public AgentTest, public ::testing::WithParamInterface<GateInput> {};

// Bad or out-of-order gate input: logged, and the agent and its link stay.
TEST_P(AgentBadGateTest, LeavesTheAgentRunning) {
    startAgent();
    connected();
    fromLink(GetParam().make());
    drain();
    EXPECT_FALSE(agentEndedNow());
    EXPECT_EQ(linkCount([](const Message& m) { return isWebSocketControl(m, WebSocketControl::SHUTDOWN); }), 0u);
    EXPECT_EQ(m_statusStorage.getString("connectionState"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentBadGateTest,
    ::testing::Values(
        GateInput{"NoCase", [] { return gateMessage([](GateMsg&) {}); }},
        GateInput{"PingFromTheCloud", [] { return gateMessage([](GateMsg& g) { g.mutable_ping()->set_sequence(3); }); }},
        GateInput{"ContinueForASession", [] { return gateMessage([](GateMsg& g) { g.mutable_continue_(); }, 12); }},
        GateInput{"UnknownSession", [] { return gateMessage([](GateMsg& g) { g.set_session_closed(5); }, 4242); }},
        GateInput{"PongBeforeAnyPing", [] {
                      return gateMessage([](GateMsg& g) { g.mutable_pong(); });
                  }},
        GateInput{"InternalOpFromTheLink", [] { return agentOp(AgentProtobuf::RETRY_WEBSOCKET); }},
        GateInput{"BadChildDomain", [] {
                      return gateMessage([](GateMsg& g) {
                          g.mutable_launch_child_agent()->set_domain("../../etc");
                          g.mutable_launch_child_agent()->set_parent("acme");
                          g.mutable_launch_child_agent()->set_secret("x");
                      });
                  }}),
    [](const ::testing::TestParamInfo<GateInput>& info) { return std::string(info.param.name); });

TEST_F(AgentTest, ChildAgentsGoToTheManagerOnlyWithAHostLabelDomain) {
    startAgent();
    connected();
    for (const char* domain : {"kid", "-bad", "a.b", "", "kid-2"}) {
        cloudGate([domain](GateMsg& g) {
            g.mutable_launch_child_agent()->set_domain(domain);
            g.mutable_launch_child_agent()->set_parent("acme");
            g.mutable_launch_child_agent()->set_secret("child-secret");
        });
    }
    cloudGate([](GateMsg& g) {
        g.mutable_shutdown_child_agent()->set_domain("kid");
        g.mutable_shutdown_child_agent()->set_parent("acme");
        g.mutable_shutdown_child_agent()->set_secret("child-secret");
    });
    drain();
    std::vector<std::string> seen;
    Received item;
    while ((item = m_parent->take([](const Message& m) { return m.v1().internal().has_domain_info(); })).message) {
        const DomainInfo& info = item.message->v1().internal().domain_info();
        if (info.op() == DomainInfo::SHUTDOWN_CHILDREN) continue;
        seen.push_back(std::to_string(info.op()) + ":" + info.domain());
        if (seen.size() == 3) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1:kid", "1:kid-2", "2:kid"}));
}

TEST_F(AgentTest, ACommandExecutorThatEndsDoesNotEndTheProcess) {
    ActorProps::commandExecutor = [] {
        return scripted([](ScriptedActor& actor) {
            actor.onMessage = [](const MessagePtr&) { Actor::self()->tell(ActorRef(), Actor::POISON_PILL); };
        });
    };
    startAgent(true);
    connected();
    cloudGate([](GateMsg& g) {
        g.mutable_cmd()->set_id(3);
        g.mutable_cmd()->set_command("exit ");
        g.mutable_cmd()->set_shell_type(Cmd::UNIX);
    });
    drain();
    drain();
    EXPECT_FALSE(agentEndedNow());
}

TEST_F(AgentTest, TryLaterWithANegativeDelayReconnectsAtOnce) {
    startAgent();
    connected();
    cloudGate([](GateMsg& g) { g.mutable_try_later()->set_delayinmillis(-30000); });
    // The old link is stopped; the next one comes once it has ended.
    ActorCell::awaitTermination(m_link);
    Received next = m_ws->take(isMarker);
    ASSERT_TRUE(next.sender);
    EXPECT_NE(next.sender, m_link);
}

// A delay past what a timer takes is the longest it takes, never the end of
// the agent.
TEST_F(AgentTest, TryLaterBeyondWhatATimerTakesWaitsTheLongestAndKeepsTheAgent) {
    startAgent();
    connected();
    cloudGate([](GateMsg& g) { g.mutable_try_later()->set_delayinmillis(std::numeric_limits<int64_t>::max()); });
    drain();
    EXPECT_TRUE(m_logger->waitForLine("is out of range; waiting 2147483647ms"));
    EXPECT_FALSE(agentEndedNow());
}

// The cloud's confirmations: a gap in its own numbers is only logged; one
// that goes backwards or confirms more than was sent is logged and ignored,
// and the link stays.
TEST_F(AgentTest, CloudConfirmationsPurgeTheLinkAndOutOfOrderOnesAreIgnored) {
    startAgent();
    connected();
    associate(0, -1);
    drain();  // the peek numbers one frame: 0 is sent
    auto confirm = [this](int64_t sequence, int64_t received) {
        cloudGate([=](GateMsg& g) {
            g.mutable_cloud_sequence()->set_sequence(sequence);
            g.mutable_cloud_sequence()->set_received(received);
        });
    };
    auto isPurge = [](const Message& m) { return isWebSocketControl(m, WebSocketControl::PURGE); };
    auto purge = [this, isPurge] {
        Received out = m_ws->take(isPurge);
        return out.message ? out.message->v1().internal().websocket_control().seq() : -100;
    };
    confirm(0, 0);
    EXPECT_EQ(purge(), 0);
    confirm(2, 1);
    EXPECT_EQ(purge(), 1);
    EXPECT_TRUE(m_logger->waitForLine("expected sequence 1 got 2"));
    const std::pair<int64_t, int64_t> outOfOrder[] = {{1, 1}, {3, 99}, {3, 0}};
    for (const auto& [sequence, received] : outOfOrder) {
        confirm(sequence, received);
        drain();
        EXPECT_EQ(linkCount(isPurge), 0u) << sequence << "/" << received;
    }
    EXPECT_EQ(m_logger->countContaining("Ignoring out-of-order CloudSequence"), 3u);
    confirm(3, 1);
    EXPECT_EQ(purge(), 1);
    EXPECT_FALSE(agentEndedNow());
}

TEST(LinkDurations, RenderWithTheirUnit) {
    const std::pair<double, const char*> cases[] = {
        {45, "45s"}, {179, "179s"}, {180, "3m"}, {720, "12m"}, {10800, "3h"}, {18000, "5h"}, {259200, "3d"}, {0, "0s"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatDuration(seconds), text) << seconds;
    EXPECT_EQ(formatSince(0, 100), "(none)");
    EXPECT_EQ(formatSince(100, 100), "1s");
    EXPECT_EQ(formatSince(40, 100), "60s");
}

}  // namespace

namespace {

// The agent's timers move only when the test advances the clock.
class AgentManualClockTest : public AgentTest {
protected:
    void SetUp() override {
        m_clock = std::make_shared<ManualTimerClock>();
        setActorSystemTimerClock(m_clock);
        AgentTest::SetUp();
    }
    void TearDown() override {
        AgentTest::TearDown();
        setActorSystemTimerClock(nullptr);
    }

    std::shared_ptr<ManualTimerClock> m_clock;
};

// However often the cloud associates, one interface-list cycle runs.
TEST_F(AgentManualClockTest, EveryAssociateSendsTheInterfaceListButOneCycleRuns) {
    setKey("Agent.ip-address-refresh-period-ms", "300");
    startAgent();
    connected();
    for (int i = 0; i < 3; ++i) associate(0, -1);
    auto isIps = [](const Message& m) { return m.v1().gate().has_ips(); };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_ws->take(isIps).message) << i;
    drain();
    EXPECT_EQ(linkCount(isIps), 0u);
    for (int period = 0; period < 2; ++period) {
        m_clock->advanceMs(300);
        // The one that comes is sent by the last of the ticks due: three
        // cycles would have sent three.
        ASSERT_TRUE(m_ws->take(isIps).message) << period;
        drain();
        EXPECT_EQ(linkCount(isIps), 0u) << period;
    }
}

// The agent-id request waits out try_later on a timer, not on its thread.
TEST_F(AgentTest, TryLaterWhileGettingAnIdAsksAgainAfterTheDelay) {
    m_agentIdStorage.set("agent-id", "");
    auto requests = std::make_shared<Inbox>();
    ActorProps::agentIdActor = [requests](const std::string&, const std::string&) {
        return scripted([requests](ScriptedActor& actor) {
            actor.onStart = [requests] { requests->put(Received{Actor::VoidIgnore, Actor::self()}); };
            actor.onMessage = [](const MessagePtr&) {};
        });
    };
    // No link is made: the fixture's wait for one is not used here.
    auto info = std::make_shared<DomainInfo>();
    info->set_op(DomainInfo::ADD_DOMAIN);
    info->set_domain("acme");
    info->set_secret("s3cret");
    Storage* status = &m_statusStorage;
    Storage* agentId = &m_agentIdStorage;
    ActorRef agent = spawn(Agent::props(GlobalWorkers(), info, "http://127.0.0.1:1", status, agentId, true),
                           "MainAgent_acme");
    Received first = requests->take([](const Message&) { return true; });
    ASSERT_TRUE(first.sender);
    agent->tell(first.sender, gateMessage([](GateMsg& g) { g.mutable_try_later()->set_delayinmillis(200); }));
    // The running request is stopped, not left to deliver a late id.
    ActorCell::awaitTermination(first.sender);
    Received second = requests->take([](const Message&) { return true; });
    ASSERT_TRUE(second.sender);
    EXPECT_NE(second.sender, first.sender);
    EXPECT_EQ(m_ws->count([](const Message&) { return true; }), 0u);
    agent->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(agent);
    requests->clear();
}

}  // namespace
