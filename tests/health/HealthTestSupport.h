#pragma once
// The health actors against the test cloud's health endpoints (TLS on
// loopback): the identity and login the endpoints check, short periods,
// and helpers to tell metrics and read what the parent of a monitor got.

#include <gtest/gtest.h>

#include <string>

#include "agent/v1/health.pb.h"
#include "agentlib/health/HealthMessages.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "cloud/CloudLinkTestSupport.h"
#include "cloudsim/lib/CloudSim.h"

inline const std::string kHealthPrefix = "acme";

inline bool isMetricOf(const Message& m, HealthMetric::HealthMetricType type) {
    return m.v1().health().has_health_metric() && m.v1().health().health_metric().type() == type;
}

class HealthChannelTest : public CloudLinkTest {
protected:
    void SetUp() override {
        CloudLinkTest::SetUp();
        registerBaseWebSocketProps();
        setLogLevel(7);
        setKey("agent-id", kAgentId);
        setKey("agent-domain-prefix", kHealthPrefix);
        setKey("tenant-secret", kCloudSecret);
        setKey("HealthServer.override-url", m_sim.baseUrl());
        setKey("HealthMonitor.health-report-period-ms", "200");
        setKey("ConnectionMonitor.disable", "1");
        setKey("FileSystemMonitor.disable", "1");
        m_sim.setSecret(kCloudSecret);
        m_sim.setHealthLogin({cloudsim::LoginFraming::Health, cloudsim::LoginOutcome::Verify, ""});
    }

    // Waits until the newest connection's login result was sent; its index.
    std::size_t waitForLogin(int result = 1, std::size_t connections = 1) {
        EXPECT_TRUE(m_sim.waitFor([&](const std::vector<cloudsim::ConnectionRecord>& records) {
            return records.size() >= connections && records.back().login.resultSent == result;
        })) << lastLines();
        return m_sim.connectionCount() - 1;
    }

    static void tellMetric(const ActorRef& to, HealthMetric::HealthMetricType type, double value) {
        to->tell(ActorRef(), healthMetricMessage(type, value));
    }

    static cloudsim::CloudSimOptions tlsOptions() {
        cloudsim::CloudSimOptions options;
        options.tls = true;
        return options;
    }

    cloudsim::CloudSim m_sim{tlsOptions()};
};
