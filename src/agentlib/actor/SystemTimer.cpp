#include "agentlib/actor/SystemTimer.h"

#include "agentlib/core/SignalStack.h"

#include <algorithm>
#include <chrono>

namespace {

class SteadyClock : public TimerClock {
public:
    int64_t nowUs() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

int64_t ManualTimerClock::nowUs() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nowUs;
}

void ManualTimerClock::advanceMs(int64_t ms) {
    std::vector<SystemTimer*> timers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_nowUs += ms * 1000;
        timers = m_timers;
    }
    for (SystemTimer* timer : timers) timer->wake();
}

void ManualTimerClock::attach(SystemTimer* timer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_timers.push_back(timer);
}

void ManualTimerClock::detach(SystemTimer* timer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), timer), m_timers.end());
}

SystemTimer::SystemTimer(std::shared_ptr<TimerClock> clock)
    : m_clock(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {
    if (m_clock->manual()) static_cast<ManualTimerClock*>(m_clock.get())->attach(this);
    m_thread = std::thread(&SystemTimer::threadMain, this);
}

SystemTimer::~SystemTimer() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        m_condition.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_clock->manual()) static_cast<ManualTimerClock*>(m_clock.get())->detach(this);
}

void SystemTimer::schedule(std::shared_ptr<TimerTask> task, int64_t dueUs) {
    std::lock_guard<std::mutex> guard(m_lock);
    bool earliest = m_queue.empty() || dueUs < m_queue.top().due;
    m_queue.push(Entry{dueUs, m_sequence++, std::move(task)});
    if (earliest) m_condition.notify_one();
}

void SystemTimer::scheduleAfterMs(std::shared_ptr<TimerTask> task, int64_t delayMs) {
    schedule(std::move(task), nowUs() + std::max<int64_t>(delayMs, 0) * 1000);
}

void SystemTimer::cancel() {
    decltype(m_queue) dropped;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        dropped.swap(m_queue);
        m_generation.fetch_add(1, std::memory_order_acq_rel);
        m_idle.wait(lock, [this] { return !m_running; });
    }
    // The tasks are released here, outside the lock: their payloads may be
    // messages whose destruction sends acknowledgements.
}

size_t SystemTimer::pending() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

void SystemTimer::wake() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_condition.notify_all();
}

void SystemTimer::threadMain() {
    ensureThreadSignalStack();
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        if (m_queue.empty()) {
            m_condition.wait(lock);
            continue;
        }
        int64_t now = m_clock->nowUs();
        int64_t due = m_queue.top().due;
        if (due > now) {
            if (m_clock->manual()) {
                m_condition.wait(lock);
            } else {
                m_condition.wait_for(lock, std::chrono::microseconds(due - now));
            }
            continue;
        }
        std::shared_ptr<TimerTask> task = std::move(const_cast<Entry&>(m_queue.top()).task);
        m_queue.pop();
        if (task->cancelled()) {
            lock.unlock();
            task.reset();
            lock.lock();
            continue;
        }
        m_running = true;
        lock.unlock();
        try {
            task->run();
        } catch (...) {
            // A task does one tell; nothing it throws may stop the other tasks.
        }
        task.reset();
        lock.lock();
        m_running = false;
        m_idle.notify_all();
    }
}
