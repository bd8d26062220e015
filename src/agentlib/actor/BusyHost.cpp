#include "agentlib/actor/BusyHost.h"

#include <atomic>

namespace {

using Clock = std::chrono::steady_clock;

// Until when (steady-clock ticks) looking does not pay; any thread.
std::atomic<Clock::rep> g_lookingPaysAgainAt{0};

}  // namespace

bool lookingPays() {
    return Clock::now().time_since_epoch().count() >= g_lookingPaysAgainAt.load(std::memory_order_relaxed);
}

void noteSlowLook() {
    g_lookingPaysAgainAt.store((Clock::now() + kLookingPausedFor).time_since_epoch().count(),
                               std::memory_order_relaxed);
}

bool lookWasSlow(Clock::time_point before, Clock::time_point after) {
    if (after - before <= kSlowLook) return false;
    noteSlowLook();
    return true;
}
