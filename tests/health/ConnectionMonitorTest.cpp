// The connection monitor against the test cloud's connection-test socket:
// the first metrics before any test, then the outcome of each test, whatever
// the order in which the pong and the login result arrive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentlib/health/ConnectionMonitor.h"
#include "health/HealthTestSupport.h"

using cloudsim::ConnectionRecord;
using cloudsim::LoginFraming;
using cloudsim::LoginOutcome;
using cloudsim::PongPolicy;

namespace {

struct Results {
    int hostname = -9;
    int connection = -9;
};

class ConnectionMonitorTest : public HealthChannelTest {
protected:
    void SetUp() override {
        HealthChannelTest::SetUp();
        setKey("HealthMonitor.health-report-period-ms", "100");
        setKey("ConnectionMonitor.min-backoff-skew", "0");
        setKey("ConnectionMonitor.max-backoff-skew", "0");
        // One test per case: the next would start a minute later.
        setKey("ConnectionMonitor.interval-ms", "60000");
        setKey("ConnectionMonitor.ping-interval", "50");
        setKey("ConnectionMonitor.receive-timeout", "1");
        setKey("Authentication.challenge-timeout-ms", "1500");
        m_parentInbox = std::make_shared<Inbox>();
        m_parent = inboxActor("HealthMonitor", m_parentInbox);
    }

    void TearDown() override {
        m_monitor.reset();
        m_parent.reset();
        HealthChannelTest::TearDown();
    }

    void startMonitor() { m_monitor = spawn(ConnectionMonitor::props(m_parent), "ConnectionMonitor"); }

    // The next pair of metrics, host name first.
    Results nextPair() {
        Results results;
        Received hostname = m_parentInbox->take([](const Message& m) { return m.v1().has_health(); });
        Received connection = m_parentInbox->take([](const Message& m) { return m.v1().has_health(); });
        if (!hostname.message || !connection.message) return results;
        EXPECT_TRUE(isMetricOf(*hostname.message, HealthMetric::CAN_RESOLVE_HOSTNAME));
        EXPECT_TRUE(isMetricOf(*connection.message, HealthMetric::CAN_CONNECT_WEBSOCKETS));
        EXPECT_EQ(hostname.message->id, Message::kInternalId);
        results.hostname = static_cast<int>(hostname.message->v1().health().health_metric().value());
        results.connection = static_cast<int>(connection.message->v1().health().health_metric().value());
        return results;
    }

    // Pairs until the first test's outcome arrives.
    Results firstOutcome() {
        for (int i = 0; i < 1000; ++i) {
            Results results = nextPair();
            if (results.connection != -1 || results.hostname == -9) return results;
        }
        return {};
    }

    std::shared_ptr<Inbox> m_parentInbox;
    ActorRef m_parent;
    ActorRef m_monitor;
};

TEST_F(ConnectionMonitorTest, ReportsUnknownUntilATestEndsThenItsOutcome) {
    struct Case {
        const char* name;
        PongPolicy pongs;
        LoginOutcome login;
        int connection;
        std::string challenge; // empty: 32 random bytes
    };
    const std::vector<Case> cases = {
        {"pong and login", PongPolicy::Always, LoginOutcome::Verify, 1, ""},
        {"login result before the first pong", PongPolicy::AfterLogin, LoginOutcome::Verify, 1, ""},
        {"pong before the login result", PongPolicy::Always, LoginOutcome::VerifyAfterPing, 1, ""},
        {"login refused", PongPolicy::Always, LoginOutcome::Unauthorized, 0, ""},
        {"logged in, never a pong", PongPolicy::Never, LoginOutcome::Verify, 0, ""},
        {"no login result ever", PongPolicy::Always, LoginOutcome::NoResult, 0, ""},
        {"a challenge of an odd length", PongPolicy::Always, LoginOutcome::Verify, 1, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sim.setHealthPongs(c.pongs);
        m_sim.setHealthLogin({LoginFraming::Health, c.login, c.challenge});
        const std::size_t before = m_sim.connectionCount();
        startMonitor();
        const Results start = nextPair();
        EXPECT_EQ(start.hostname, -1);
        EXPECT_EQ(start.connection, -1);
        const Results outcome = firstOutcome();
        EXPECT_EQ(outcome.hostname, 1);
        EXPECT_EQ(outcome.connection, c.connection) << lastLines();
        ASSERT_EQ(m_sim.connectionCount(), before + 1);
        const ConnectionRecord record = m_sim.connection(before);
        EXPECT_EQ(record.path, "/agenthealth/connectiontestsocket/" + kHealthPrefix + "/" + kAgentId);
        EXPECT_TRUE(record.login.responseValid);
        EXPECT_EQ(record.login.challenge.size(), c.challenge.empty() ? 32u : c.challenge.size());
        // The outcome is recorded when the test's channel ended.
        EXPECT_TRUE(m_sim.waitFor([before](const std::vector<ConnectionRecord>& r) { return r[before].closed; }));
        stopAndWait(m_monitor);
        m_parentInbox->clear();
    }
}

TEST_F(ConnectionMonitorTest, WithoutAnAgentIdNoTestStartsAndTheResultsStayUnknown) {
    setKey("agent-id", "");
    startMonitor();
    for (int i = 0; i < 3; ++i) {
        const Results results = nextPair();
        EXPECT_EQ(results.hostname, -1);
        EXPECT_EQ(results.connection, -1);
    }
    EXPECT_EQ(m_sim.connectionCount(), 0u);
}

TEST_F(ConnectionMonitorTest, TestsRepeatOneAtATime) {
    setKey("ConnectionMonitor.interval-ms", "50");
    startMonitor();
    EXPECT_EQ(firstOutcome().connection, 1);
    ASSERT_TRUE(m_sim.waitFor([](const std::vector<ConnectionRecord>& records) {
        return records.size() >= 3 && records[0].closed && records[1].closed;
    })) << lastLines();
    // No test began while another was open.
    EXPECT_LE(m_sim.health().reports.size(), 0u);
    const auto records = m_sim.connections();
    std::size_t open = 0;
    for (const ConnectionRecord& record : records) open += record.closed ? 0 : 1;
    EXPECT_LE(open, 1u);
}

} // namespace
