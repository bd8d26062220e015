// The health reporter against the test cloud's health channel: the login
// with the tenant secret, one report per period with the tags and the cached
// metrics, the cache's life, refused logins and reconnection, frames the
// channel does not take, and a missing setting.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agentlib/codec/Codec.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/health/HealthMonitor.h"
#include "health/HealthTestSupport.h"

using cloudsim::ConnectionRecord;
using cloudsim::HealthLedger;
using cloudsim::LoginFraming;
using cloudsim::LoginOutcome;

namespace {

class HealthMonitorTest : public HealthChannelTest {
protected:
    void TearDown() override {
        m_monitor.reset();
        HealthChannelTest::TearDown();
    }

    void startMonitor() { m_monitor = spawn(HealthMonitor::props(), "HealthMonitor"); }

    bool waitForReports(std::size_t count) {
        return m_sim.waitForHealth([count](const HealthLedger& l) { return l.reports.size() >= count; });
    }

    ActorRef m_monitor;
};

TEST_F(HealthMonitorTest, LogsInThenReportsTheCachedMetricsOncePerPeriod) {
    setKey("agent-service-error-count", "3");
    setKey("watchdog-service-error-count", "4");
    startMonitor();
    // Told before the first report is due, so all of them are in it.
    tellMetric(m_monitor, HealthMetric::CAN_WRITE_FILES, 1.9);
    tellMetric(m_monitor, HealthMetric::CAN_CONNECT_WEBSOCKETS, -0.5);
    tellMetric(m_monitor, HealthMetric::CAN_RESOLVE_HOSTNAME, -1);
    tellMetric(m_monitor, HealthMetric::DISK_RESERVE_SIZE_BYTES, std::nan(""));
    tellMetric(m_monitor, HealthMetric::DISK_RESERVE_USED_BYTES, 1e300);
    // Cached but no field of the report takes them; unknown types are dropped.
    tellMetric(m_monitor, HealthMetric::SYSTEM_UPTIME_SECS, 5);
    tellMetric(m_monitor, static_cast<HealthMetric::HealthMetricType>(0), 1);
    tellMetric(m_monitor, static_cast<HealthMetric::HealthMetricType>(40), 1);

    const std::size_t index = waitForLogin();
    const ConnectionRecord record = m_sim.connection(index);
    EXPECT_EQ(record.path, "/agenthealth/healthsocket/" + kHealthPrefix + "/" + kAgentId);
    EXPECT_TRUE(record.login.responseValid);
    EXPECT_FALSE(record.hasHeader("Authorization"));

    ASSERT_TRUE(waitForReports(1)) << lastLines();
    const HealthLedger first = m_sim.health();
    ASSERT_EQ(first.reports.size(), 1u);
    const HealthReport& report = first.reports[0].report;
    EXPECT_EQ(first.reports[0].connection, index);
    EXPECT_EQ(report.tags().agent_uuid(), kAgentId);
    EXPECT_EQ(report.tags().agent_version(), "9.8.7654");
    EXPECT_EQ(report.tags().agent_arch(), releaseTarget());
    EXPECT_EQ(report.tags().agent_domain_prefix(), kHealthPrefix);
    EXPECT_TRUE(report.tags().agent_cluster().empty());
    EXPECT_FALSE(report.has_server_timestamp());
    EXPECT_GT(report.agent_timestamp().seconds(), 1700000000);

    struct Field {
        const char* name;
        int64_t actual;
        int64_t expected;
    };
    const std::vector<Field> fields = {
        {"can_write_files (1.9)", report.can_write_files(), 1},
        {"can_connect_websockets (-0.5)", report.can_connect_websockets(), 0},
        {"can_resolve_hostname (-1)", report.can_resolve_hostname(), -1},
        {"disk_reserve_size_bytes (NaN)", report.disk_reserve_size_bytes(), -2},
        {"disk_reserve_used_bytes (1e300)", report.disk_reserve_used_bytes(), std::numeric_limits<int64_t>::max()},
        {"primary_agent_connected (none)", report.primary_agent_connected(), -2},
        {"agent_service_failures", report.agent_service_failures(), 3},
        {"watchdog_service_failures", report.watchdog_service_failures(), 4},
        {"system_suspend_count", report.system_suspend_count(), 0},
        {"system_resume_count", report.system_resume_count(), 0},
    };
    for (const Field& f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
    EXPECT_GT(report.system_uptime_secs(), 0);

    // The cache went with the report: the next one holds only what came since.
    tellMetric(m_monitor, HealthMetric::PRIMARY_AGENT_CONNECTED, 1);
    ASSERT_TRUE(waitForReports(2)) << lastLines();
    const HealthReport second = m_sim.health().reports[1].report;
    EXPECT_EQ(second.primary_agent_connected(), 1);
    EXPECT_EQ(second.can_write_files(), -2);
    EXPECT_EQ(second.can_resolve_hostname(), -2);
    EXPECT_TRUE(m_sim.health().otherFrames.empty());
}

TEST_F(HealthMonitorTest, ARefusedLoginStopsTheChannelAndTheNextConnectionLogsInAgain) {
    m_sim.setHealthLogin({LoginFraming::Health, LoginOutcome::Unauthorized, ""});
    startMonitor();
    waitForLogin(2);
    // The channel of the refused login ends; the reporter connects again
    // after its back-off, with a new login worker answering the new challenge.
    m_sim.setHealthLogin({LoginFraming::Health, LoginOutcome::Verify, ""});
    ASSERT_TRUE(m_sim.waitFor([](const std::vector<ConnectionRecord>& records) {
        return records.size() >= 2 && records[0].closed && records.back().login.resultSent == 1;
    })) << lastLines();
    for (const ConnectionRecord& record : m_sim.connections()) {
        EXPECT_EQ(record.login.challengesSent, 1);
        EXPECT_TRUE(record.login.responseValid);
    }
    EXPECT_TRUE(m_logger->waitForLine("Retrying connection in "));
    // No report went out on the refused channel; one goes on the new one.
    tellMetric(m_monitor, HealthMetric::CAN_WRITE_FILES, 1);
    ASSERT_TRUE(waitForReports(1)) << lastLines();
    EXPECT_EQ(m_sim.health().reports[0].connection, m_sim.connectionCount() - 1);
}

TEST_F(HealthMonitorTest, FramesItCannotTakeAreDroppedAndTheChannelStays) {
    startMonitor();
    const std::size_t index = waitForLogin();
    // A whole message with a byte after it is no health frame.
    HealthMsg auth;
    auth.mutable_auth()->mutable_rfc6287_challenge_result()->set_result(agent::auth::v1::AuthRFC6287Result::SUCCESS);
    std::string trailing;
    serializeDelimited(auth, trailing);
    trailing += 'x';
    ASSERT_TRUE(m_sim.sendFrame(index, trailing));
    EXPECT_TRUE(m_logger->waitForLine("Failed to deserialize health message!"));
    // The endpoint cannot set the agent's own figures.
    HealthMsg metric;
    metric.mutable_health_metric()->set_type(HealthMetric::CAN_WRITE_FILES);
    metric.mutable_health_metric()->set_value(1);
    std::string frame;
    serializeDelimited(metric, frame);
    ASSERT_TRUE(m_sim.sendFrame(index, frame));
    EXPECT_TRUE(m_logger->waitForLine("Ignored a health metric from the health endpoint"));

    tellMetric(m_monitor, HealthMetric::PRIMARY_AGENT_CONNECTED, 0);
    ASSERT_TRUE(waitForReports(1)) << lastLines();
    const HealthLedger ledger = m_sim.health();
    EXPECT_EQ(ledger.reports[0].connection, index);
    EXPECT_EQ(ledger.reports[0].report.can_write_files(), -2);
    EXPECT_EQ(m_sim.connectionCount(), 1u);
}

TEST_F(HealthMonitorTest, AReportWithoutADomainPrefixWaitsWithTheCacheKept) {
    startMonitor();
    waitForLogin();
    setKey("agent-domain-prefix", "");
    tellMetric(m_monitor, HealthMetric::CAN_WRITE_FILES, 1);
    EXPECT_TRUE(m_logger->waitForLine("Could not get agent-domain-prefix for health report"));
    EXPECT_TRUE(m_sim.health().reports.empty());
    setKey("agent-domain-prefix", kHealthPrefix);
    ASSERT_TRUE(waitForReports(1)) << lastLines();
    EXPECT_EQ(m_sim.health().reports[0].report.can_write_files(), 1);
}

TEST_F(HealthMonitorTest, AMissingBaseUrlIsAFailedAttemptNotTheEnd) {
    setKey("HealthServer.override-url", "");
    setKey("agent-base-url", "");
    startMonitor();
    EXPECT_TRUE(m_logger->waitForLine("Health channel not configured: agent-base-url is empty"));
    EXPECT_TRUE(m_logger->waitForLine("Retrying connection in "));
    // Still alive: once the setting is there, it connects.
    setKey("HealthServer.override-url", m_sim.baseUrl());
    waitForLogin();
    EXPECT_EQ(m_logger->countContaining("Unhandled exception"), 0u);
}

TEST(HealthReportFill, NeedsAnAgentIdAndADomainPrefix) {
    auto storage = std::make_shared<StorageVolatile>();
    Config::global().reset();
    Config::global().addStorage(storage);
    storage->set("build-version", "1.2.3");
    storage->set("ReleaseManager.match-machine-arch", "1");
    struct Case {
        std::string agentId;
        std::string prefix;
        bool filled;
    };
    const std::vector<Case> cases = {{"id", "acme", true}, {"", "acme", false}, {"id", "", false}};
    for (const Case& c : cases) {
        storage->set("agent-id", c.agentId);
        storage->set("agent-domain-prefix", c.prefix);
        HealthMonitor monitor;
        HealthMsg message;
        message.mutable_health_report()->mutable_server_timestamp()->set_seconds(5);
        EXPECT_EQ(monitor.fillHealthReport(message), c.filled) << c.agentId << "/" << c.prefix;
        EXPECT_FALSE(message.health_report().has_server_timestamp());
        if (c.filled) {
            EXPECT_EQ(message.health_report().can_write_files(), -2);
        }
    }
    Config::global().reset();
}

} // namespace
