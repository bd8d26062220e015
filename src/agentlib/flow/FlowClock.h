#pragma once
// The wall clock of flow collection in microseconds since the Unix epoch:
// device stamps, record ingestion times and the statistics' timestamps.
// Tests replace it so that time-dependent rules run under a manual clock.

#include <cstdint>

namespace FlowClock {

using Source = int64_t (*)();

int64_t nowUs();
// nullptr restores the system clock.
void setForTesting(Source source);

}  // namespace FlowClock
