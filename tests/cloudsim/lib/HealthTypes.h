#pragma once
// What the test cloud's health endpoints (the health channel and the
// connection-test channel) record, and how a test scripts them.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/v1/health.pb.h"

namespace cloudsim {

// When a health endpoint answers the collector's WebSocket pings.
enum class PongPolicy {
    Always,
    Never,
    AfterLogin, // only once the login result SUCCESS was sent
};

struct HealthReportRecord {
    std::size_t connection = 0;
    HealthReport report;
    std::chrono::steady_clock::time_point arrived;
};

struct HealthLedger {
    PongPolicy pongs = PongPolicy::Always;
    std::vector<HealthReportRecord> reports; // in arrival order
    // Binary frames after the login that held no single HealthMsg report.
    std::vector<std::string> otherFrames;
};

} // namespace cloudsim
