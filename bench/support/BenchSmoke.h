#pragma once
// A smoke run (scripts/release-smoke.sh sets KESTO_BENCH_SMOKE=1) shows that
// a benchmark's harness still works end to end, not what it measures: every
// step once, at the smallest size that still goes through it, within about
// 20 seconds. Unset or "0": the full measurement, unchanged.
//
// Read from the environment, so it may size a registration's Iterations()
// or Repetitions() (static initialisation) as well as a driver's defaults.

#include <cstdlib>
#include <cstring>

inline bool benchSmoke() {
    const char* value = std::getenv("KESTO_BENCH_SMOKE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// `full` for a measurement, `smoke` in a smoke run.
template <typename T>
T fullOrSmoke(T full, T smoke) {
    return benchSmoke() ? smoke : full;
}
