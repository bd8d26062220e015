// The numbers and addresses the health actors share: a metric value as the
// report carries it, the metric period, and the channels' URLs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agentlib/core/HealthMetricInterval.h"
#include "agentlib/health/HealthChannelUrl.h"
#include "agentlib/health/HealthMessages.h"

namespace {

TEST(HealthReportValue, TruncatesTowardZeroAndRefusesWhatIsNoNumber) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        double value;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {1.9, 1},
        {-0.5, 0},
        {-1, -1},
        {-1.9, -1},
        {0, 0},
        {104857600, 104857600},
        {std::nan(""), -2},
        {std::numeric_limits<double>::infinity(), -2},
        {-std::numeric_limits<double>::infinity(), -2},
        {1e300, kMax},
        {-1e300, kMin},
        {9223372036854775808.0, kMax},
        {-9223372036854775808.0, kMin},
    };
    for (const Case& c : cases) EXPECT_EQ(reportValue(c.value), c.expected) << c.value;
}

class HealthSettingsTest : public ActorTest {};

TEST_F(HealthSettingsTest, TheMetricIntervalIsHalfThePeriodAndABadPeriodFallsBack) {
    struct Case {
        std::string period;
        int32_t interval;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"30000", 15000, false}, {"3", 1, false}, {"2", 1, false},
        {"1", 15000, true},      {"0", 15000, true}, {"-40", 15000, true},
    };
    for (const Case& c : cases) {
        setKey("HealthMonitor.health-report-period-ms", c.period);
        const size_t before = m_logger->countContaining("3 HealthMonitor.health-report-period-ms must be >= 1!");
        EXPECT_EQ(healthMetricIntervalMs(), c.interval) << c.period;
        const size_t after = m_logger->countContaining("3 HealthMonitor.health-report-period-ms must be >= 1!");
        EXPECT_EQ(after - before, c.refused ? 1u : 0u) << c.period;
    }
}

TEST_F(HealthSettingsTest, ChannelUrls) {
    struct Case {
        std::string overrideUrl;
        std::string baseUrl;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"wss://127.0.0.1:8444", "", "wss://127.0.0.1:8444/agenthealth/healthsocket/acme/id-1"},
        {"https://health.example:9443/other/path?x=1#f", "https://t.example",
         "https://health.example:9443/agenthealth/healthsocket/acme/id-1"},
        // Port 443 whatever the tenant URL says (https's own, so the text leaves it out).
        {"", "https://acme.tenant.example:8443/api", "https://acme.tenant.example/agenthealth/healthsocket/acme/id-1"},
        {"", "http://acme.tenant.example", "http://acme.tenant.example:443/agenthealth/healthsocket/acme/id-1"},
        {"", "https://acme.tenant.example", "https://acme.tenant.example/agenthealth/healthsocket/acme/id-1"},
    };
    setKey("agent-domain-prefix", "acme");
    for (const Case& c : cases) {
        setKey("HealthServer.override-url", c.overrideUrl);
        setKey("agent-base-url", c.baseUrl);
        const Poco::URI url = healthChannelUrl("agenthealth/healthsocket", "id-1");
        EXPECT_EQ(url.toString(), c.expected);
        EXPECT_EQ(url.getPort(), c.overrideUrl.empty() ? 443 : Poco::URI(c.overrideUrl).getPort());
    }
    setKey("HealthServer.override-url", "");
    setKey("agent-base-url", "");
    EXPECT_THROW(healthChannelUrl("agenthealth/healthsocket", "id-1"), std::invalid_argument);
    setKey("agent-base-url", "https://t.example");
    setKey("agent-domain-prefix", "");
    EXPECT_THROW(healthChannelUrl("agenthealth/healthsocket", "id-1"), std::invalid_argument);
}

} // namespace
