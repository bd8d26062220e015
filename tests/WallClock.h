#pragma once
// The wall clock in milliseconds since the epoch, the time signed tokens and
// machine pings carry.

#include <chrono>
#include <cstdint>

inline int64_t wallClockMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
