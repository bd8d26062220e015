// What the agent passes on rather than handles: the cloud's Telnet switch
// and upgrade requests, and the main agent's health metrics.

#include "cloud/AgentTestSupport.h"

#include "agentlib/actor/ActorCell.h"

namespace {

// The schema marks these cases deprecated; the cloud may still send them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void getNewVersion(GateMsg& g) { g.set_get_new_version("9.9.1"); }
void upgrade(GateMsg& g) { g.mutable_upgrade()->set_url("https://127.0.0.1:1/kesto.tgz"); }
#pragma GCC diagnostic pop

enum class Target { Telnet, Upgrader };

struct ForwardCase {
    const char* name;
    std::function<void(GateMsg&)> fill;
    Target target;
    // Upgrade actors started for two such requests: one kept for version
    // questions, a new one per upgrade.
    int upgradersForTwo;
    bool stopsLink;
};

class AgentForwardingTest : public AgentTest, public ::testing::WithParamInterface<ForwardCase> {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        m_telnet = std::make_shared<Inbox>();
        m_upgrades = std::make_shared<Inbox>();
        m_upgraders = std::make_shared<Inbox>();
        m_inboxes.insert(m_inboxes.end(), {m_upgrades, m_upgraders});
        auto upgrades = m_upgrades;
        auto upgraders = m_upgraders;
        ActorProps::upgradeActor = [upgrades, upgraders] {
            return scripted([upgrades, upgraders](ScriptedActor& actor) {
                actor.onStart = [upgraders] { upgraders->put(Received{Actor::VoidIgnore, Actor::self()}); };
                actor.onMessage = [upgrades](const MessagePtr& message) {
                    upgrades->put(Received{message, Actor::sender()});
                };
            });
        };
    }

    std::shared_ptr<Inbox> m_telnet;
    std::shared_ptr<Inbox> m_upgrades;
    std::shared_ptr<Inbox> m_upgraders;
};

TEST_P(AgentForwardingTest, PassesTheCloudMessageOnUnchanged) {
    const ForwardCase& c = GetParam();
    m_workers.telnetService = inboxActor("TelnetService", m_telnet);
    startAgent();
    connected();
    const std::shared_ptr<Inbox>& to = c.target == Target::Telnet ? m_telnet : m_upgrades;
    const std::shared_ptr<Inbox>& notTo = c.target == Target::Telnet ? m_upgrades : m_telnet;
    for (int i = 0; i < 2; ++i) {
        auto request = gateMessage(c.fill);
        fromLink(request);
        Received passed = to->take([](const Message& m) { return m.id == 0 && m.v1().has_gate(); });
        ASSERT_TRUE(passed.message) << i;
        EXPECT_EQ(passed.message.get(), request.get());
        EXPECT_EQ(passed.sender, m_agent);
    }
    drain();
    EXPECT_EQ(notTo->count([](const Message&) { return true; }), 0u);
    EXPECT_EQ(m_upgraders->count([](const Message&) { return true; }), static_cast<size_t>(c.upgradersForTwo));
    if (c.stopsLink) {
        // The upgrade replaces the process: no link, and none asked for.
        ActorCell::awaitTermination(m_link);
        drain();
        EXPECT_EQ(m_ws->count(isMarker), 0u);
    } else {
        EXPECT_NE(m_link->state(), ActorCell::DEAD);
    }
    EXPECT_FALSE(agentEndedNow());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentForwardingTest,
    ::testing::Values(
        ForwardCase{"TelnetEnable", [](GateMsg& g) { g.mutable_telnet_enable()->set_enabled(true); }, Target::Telnet, 0,
                    false},
        ForwardCase{"GetVersionSource", [](GateMsg& g) { g.mutable_get_version_source(); }, Target::Upgrader, 1, false},
        // Refused forms: nothing is installed, so the link stays.
        ForwardCase{"GetNewVersion", getNewVersion, Target::Upgrader, 2, false},
        ForwardCase{"Upgrade", upgrade, Target::Upgrader, 2, false}),
    [](const ::testing::TestParamInfo<ForwardCase>& info) { return std::string(info.param.name); });

// A request that reaches the placeholder of an unregistered hook says so as
// an error: somebody in the cloud waits on it.
TEST_F(AgentTest, ARequestForAPlaceholderIsLoggedAsAnError) {
    m_workers.telnetService = spawn(ActorProps::telnetService(), "TelnetService");
    startAgent();
    connected();
    cloudGate([](GateMsg& g) { g.mutable_telnet_enable()->set_enabled(true); });
    cloudGate(upgrade);
    // The error actor writes the message in full, one field per line.
    EXPECT_TRUE(m_logger->waitForLine("telnet_enable {"));
    EXPECT_TRUE(m_logger->waitForLine("upgrade {"));
    // Each once (the agent's other unregistered children, placeholders too,
    // log the link state they are told).
    EXPECT_EQ(m_logger->countContaining("telnet_enable {"), 1u);
    EXPECT_EQ(m_logger->countContaining("upgrade {"), 1u);
    EXPECT_EQ(m_logger->countContaining("factory hook ActorProps::telnetService; a placeholder stands in"), 1u);
    EXPECT_FALSE(agentEndedNow());
}

bool isMetric(const Message& m, HealthMetric::HealthMetricType type) {
    return m.v1().health().health_metric().type() == type;
}

TEST_F(AgentTest, TheMainAgentReportsItsConnectionStateAndMessageTallyToTheHealthMonitor) {
    setKey("HealthMonitor.health-report-period-ms", "100");
    auto health = std::make_shared<Inbox>();
    m_workers.healthMonitor = inboxActor("HealthMonitor", health);
    startAgent();
    // Both from the start; the link is not negotiated yet.
    for (HealthMetric::HealthMetricType type : {HealthMetric::PROTOBUF_MESSAGES_TALLY, HealthMetric::PRIMARY_AGENT_CONNECTED}) {
        Received metric = health->take([type](const Message& m) { return isMetric(m, type); });
        ASSERT_TRUE(metric.message) << type;
        EXPECT_EQ(metric.sender, m_agent);
        EXPECT_EQ(metric.message->id, Message::kInternalId);
        if (type == HealthMetric::PRIMARY_AGENT_CONNECTED) {
            EXPECT_EQ(metric.message->v1().health().health_metric().value(), 0);
        }
    }
    connected();
    cloudGate([](GateMsg& g) { g.mutable_continue_(); });
    // A later tick, every 50 ms, reports the negotiated link.
    Received after = health->take([](const Message& m) {
        return isMetric(m, HealthMetric::PRIMARY_AGENT_CONNECTED) && m.v1().health().health_metric().value() == 1;
    });
    EXPECT_TRUE(after.message);
}

TEST_F(AgentTest, AChildAgentReportsNoHealthMetrics) {
    setKey("HealthMonitor.health-report-period-ms", "100");
    auto health = std::make_shared<Inbox>();
    m_workers.healthMonitor = inboxActor("HealthMonitor", health);
    startAgent(true, "parent");
    connected();
    cloudGate([](GateMsg& g) { g.mutable_continue_(); });
    // Both metrics would have been told from the agent's start, before this.
    drain();
    EXPECT_EQ(health->count([](const Message&) { return true; }), 0u);
}

}  // namespace
