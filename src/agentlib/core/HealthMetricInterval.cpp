#include "agentlib/core/HealthMetricInterval.h"

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace {

constexpr int32_t kDefaultReportPeriodMs = 30000;

} // namespace

int32_t healthReportPeriodMs() {
    const int32_t period = config().getInt("HealthMonitor.health-report-period-ms");
    if (period > 1) return period;
    log(3, "HealthMonitor.health-report-period-ms must be >= 1! Using " + std::to_string(kDefaultReportPeriodMs) +
               " ms in place of " + std::to_string(period));
    return kDefaultReportPeriodMs;
}

int32_t healthMetricIntervalMs() { return healthReportPeriodMs() / 2; }
