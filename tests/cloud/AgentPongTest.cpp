// Gate pings and the checks on the cloud's pongs. Exits become exceptions
// (the props flag), so a violation ends only the agent actor here.

#include "cloud/AgentTestSupport.h"

#include "agentlib/cloud/Association.h"

namespace {

class AgentPingTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        // No timed ping comes during a case: the test steps them.
        setKey("ping.interval", "100000");
    }

    // Connected and negotiated; the first ping taken.
    void negotiated() {
        startAgent(true);
        connected();
        associate(kSession, -1);
        m_ping = takePing();
    }

    GatePingPong takePing() {
        Received ping = m_ws->take([](const Message& m) { return m.v1().gate().has_ping(); });
        EXPECT_TRUE(ping.message);
        return ping.message ? ping.message->v1().gate().ping() : GatePingPong();
    }

    // The next ping step, as the agent's own timer would make it.
    GatePingPong stepPing() {
        m_agent->tell(ActorRef(), agentOp(AgentProtobuf::SEND_PING));
        return takePing();
    }

public:
    void pong(std::optional<int> sequence, std::optional<int> attempt, std::optional<int64_t> session = kSession) {
        cloudGate([&](GateMsg& g) {
            GatePingPong* p = g.mutable_pong();
            if (sequence) p->set_sequence(*sequence);
            if (attempt) p->set_attempt(*attempt);
            if (session) p->set_session(*session);
        });
    }

    void implicitPong() { fromLink(sessionReply(4242, "any traffic")); }

protected:

    static constexpr int64_t kSession = 555;
    GatePingPong m_ping;
};

TEST_F(AgentPingTest, AnAnsweredPingMovesToTheNextSequence) {
    negotiated();
    EXPECT_EQ(m_ping.sequence(), 0);
    EXPECT_EQ(m_ping.attempt(), 1);
    EXPECT_EQ(m_ping.session(), kSession);
    EXPECT_FALSE(m_ping.has_sequence_lag());
    pong(0, 1);
    const GatePingPong next = stepPing();
    EXPECT_EQ(next.sequence(), 1);
    EXPECT_EQ(next.attempt(), 1);
    EXPECT_FALSE(next.has_sequence_lag());
    EXPECT_EQ(m_statusStorage.getString("connectionQuality"), "0");
    EXPECT_FALSE(agentEndedNow());
}

TEST_F(AgentPingTest, AnOldPongSetsTheSequenceLagReportedInTheNextPing) {
    negotiated();
    implicitPong();
    EXPECT_EQ(stepPing().sequence(), 1);
    implicitPong();
    EXPECT_EQ(stepPing().sequence(), 2);
    pong(0, 1);
    const GatePingPong next = stepPing();
    EXPECT_EQ(next.sequence(), 3);
    EXPECT_EQ(next.sequence_lag(), 2);
    EXPECT_EQ(next.attempt_lag(), 0);
}

TEST_F(AgentPingTest, APongWithoutAttemptSkipsTheOrderCheck) {
    negotiated();
    pong(0, 1);
    pong(0, std::nullopt);
    const GatePingPong next = stepPing();
    EXPECT_EQ(next.sequence(), 1);
    EXPECT_EQ(next.sequence_lag(), 1);
    EXPECT_FALSE(agentEndedNow());
}

TEST_F(AgentPingTest, UnansweredPingsLowerTheQualityThenRestartTheLink) {
    negotiated();
    EXPECT_EQ(stepPing().attempt(), 2);
    EXPECT_EQ(m_statusStorage.getString("connectionQuality"), "2");
    EXPECT_EQ(stepPing().attempt(), 3);
    m_agent->tell(ActorRef(), agentOp(AgentProtobuf::SEND_PING));
    EXPECT_TRUE(m_ws->take([](const Message& m) { return isWebSocketControl(m, WebSocketControl::SHUTDOWN); }).message);
    EXPECT_FALSE(agentEndedNow());
}

TEST_F(AgentPingTest, WithNineAllowedMissesTheQualityFallsInTwoSteps) {
    setKey("ping.max-missed", "9");
    negotiated();
    stepPing();
    EXPECT_EQ(m_statusStorage.getString("connectionQuality"), "1");
    stepPing();
    EXPECT_EQ(m_statusStorage.getString("connectionQuality"), "2");
    implicitPong();
    drain();
    EXPECT_EQ(m_statusStorage.getString("connectionQuality"), "0");
}

TEST_F(AgentPingTest, APongOlderThanTheLagBoundEndsTheAgent) {
    setKey("ping.max-lag", "1000");
    negotiated();
    pong(0, 1);
    EXPECT_TRUE(agentEnded());
    EXPECT_TRUE(m_logger->waitForLine("received an old pong that indicates a round-trip that is too long! pong(0) < curr(0)"));
}

struct Violation {
    const char* name;
    std::function<void(AgentPingTest&)> send;
    const char* reason;
};

class AgentPongViolationTest : public AgentPingTest, public ::testing::WithParamInterface<Violation> {};

TEST_P(AgentPongViolationTest, EndsTheAgent) {
    negotiated();
    GetParam().send(*this);
    EXPECT_TRUE(agentEnded());
    EXPECT_TRUE(m_logger->waitForLine(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AgentPongViolationTest,
    ::testing::Values(
        Violation{"WrongSession", [](AgentPingTest& t) { t.pong(0, 1, 556); },
                  "received pong with an incorrect session! pong-session=556 curr-session=555"},
        Violation{"Repeated",
                  [](AgentPingTest& t) {
                      t.pong(0, 1);
                      t.pong(0, 1);
                  },
                  "received pong with out-of-order sequence/attempt! pong(0,1) <= curr(0,1)"},
        Violation{"Future", [](AgentPingTest& t) { t.pong(1, 1); },
                  "received pong with out-of-bounds sequence! pong(1) > curr(0)"}),
    [](const ::testing::TestParamInfo<Violation>& info) { return std::string(info.param.name); });

}  // namespace
