#include "agentlib/actor/BusyHost.h"

#include <atomic>

namespace {

using Clock = std::chrono::steady_clock;

// Until when (steady-clock ticks) looking does not pay, and when the last
// slow look was (0: none); any thread.
std::atomic<Clock::rep> g_lookingPaysAgainAt{0};
std::atomic<Clock::rep> g_lastSlowLookAt{0};

}  // namespace

bool lookingPays() {
    return Clock::now().time_since_epoch().count() >= g_lookingPaysAgainAt.load(std::memory_order_relaxed);
}

void noteSlowLook() {
    const Clock::time_point now = Clock::now();
    const Clock::rep previous = g_lastSlowLookAt.exchange(now.time_since_epoch().count(), std::memory_order_relaxed);
    if (previous == 0 || now - Clock::time_point(Clock::duration(previous)) > kSlowLooksTogether) return;
    g_lookingPaysAgainAt.store((now + kLookingPausedFor).time_since_epoch().count(), std::memory_order_relaxed);
}

void forgetSlowLooks() {
    g_lastSlowLookAt.store(0, std::memory_order_relaxed);
    g_lookingPaysAgainAt.store(0, std::memory_order_relaxed);
}

bool lookWasSlow(Clock::time_point before, Clock::time_point after) {
    if (after - before <= kSlowLook) return false;
    noteSlowLook();
    return true;
}
