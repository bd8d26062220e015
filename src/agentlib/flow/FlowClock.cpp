#include "agentlib/flow/FlowClock.h"

#include <atomic>
#include <chrono>

namespace {

int64_t systemNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::atomic<FlowClock::Source> g_source{&systemNowUs};

}  // namespace

namespace FlowClock {

int64_t nowUs() { return g_source.load(std::memory_order_relaxed)(); }

void setForTesting(Source source) { g_source.store(source ? source : &systemNowUs, std::memory_order_relaxed); }

}  // namespace FlowClock
