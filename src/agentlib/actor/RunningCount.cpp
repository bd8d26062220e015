#include "agentlib/actor/RunningCount.h"

#include <chrono>

void RunningCount::begin() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_running;
}

void RunningCount::end() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (--m_running == 0) m_none.notify_all();
}

bool RunningCount::awaitNone(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_none.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_running == 0; });
}
