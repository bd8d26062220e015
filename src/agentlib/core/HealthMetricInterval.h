#pragma once
// The health report's period and the period of every health metric sender,
// half of it, so that each report finds a fresh value of each metric.

#include <cstdint>

// "HealthMonitor.health-report-period-ms". A period of 1 or less would turn
// every metric sender into a 1 ms (or 0 ms) loop, or end it: such a value
// is logged as an error and the built-in 30000 ms is used instead.
int32_t healthReportPeriodMs();

// Half the report period (toward zero); at least 1.
int32_t healthMetricIntervalMs();
