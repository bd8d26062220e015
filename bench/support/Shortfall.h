#pragma once
// What a stepped ingest benchmark charges to a step: the records that
// reached a side's output by the time the output stood still, so that a
// side that catches up late is credited with its step, not the next one.

#include <chrono>
#include <cstdint>
#include <thread>

// Waits until `count()` has grown by `target` from `before`, or has not moved
// for `quiet`; how far short of the target it stayed (0: all arrived).
// `count` is looked at every `every`.
template <class F>
int64_t shortfall(F count, int64_t before, int64_t target, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    int64_t last = -1;
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
        const int64_t now = count();
        if (now - before >= target) return 0;
        if (now != last) {
            last = now;
            moved = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - moved >= quiet) {
            return target - (now - before);
        }
        std::this_thread::sleep_for(every);
    }
}
