#include "agentlib/actor/SystemTimer.h"

#include "agentlib/core/SignalStack.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>

namespace {

class SteadyClock : public TimerClock {
public:
    int64_t nowUs() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// Sets the timerfd's absolute expiry in steady-clock microseconds: INT64_MAX
// disarms it, a time not ahead fires at once. Setting it clears an expiry
// that fired unread and does not wake a reader: the reader just waits for
// the new expiry.
void setExpiry(int fd, int64_t atUs) {
    itimerspec spec{};
    if (atUs != INT64_MAX) {
        atUs = std::max<int64_t>(atUs, 0);
        spec.it_value.tv_sec = atUs / 1'000'000;
        spec.it_value.tv_nsec = atUs % 1'000'000 * 1000;
        if (atUs == 0) spec.it_value.tv_nsec = 1;  // zero would disarm
    }
    ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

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

SystemTimer::SystemTimer(std::shared_ptr<TimerClock> clock) : m_clock(clock) {
    if (!m_clock) {
        m_clock = std::make_shared<SteadyClock>();
        // The steady clock is CLOCK_MONOTONIC, the timerfd's scale.
        m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    }
    if (m_clock->manual()) static_cast<ManualTimerClock*>(m_clock.get())->attach(this);
    m_thread = std::thread(&SystemTimer::threadMain, this);
}

SystemTimer::~SystemTimer() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        wakeByLocked(INT64_MIN);
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_clock->manual()) static_cast<ManualTimerClock*>(m_clock.get())->detach(this);
    if (m_timerFd >= 0) ::close(m_timerFd);
}

int64_t SystemTimer::slackUs(int64_t delayUs) {
    constexpr int64_t kSecondUs = 1'000'000;
    if (delayUs < kSecondUs) return 0;
    return std::min(delayUs / 32, kSecondUs);
}

void SystemTimer::schedule(std::shared_ptr<TimerTask> task, int64_t dueUs) {
    const int64_t now = m_clock->nowUs();
    const int64_t slack = dueUs > now ? slackUs(dueUs - now) : 0;
    const int64_t latest = dueUs > INT64_MAX - slack ? INT64_MAX : dueUs + slack;
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.emplace(Key{dueUs, m_sequence++}, Entry{latest, std::move(task)});
    m_latest.insert(latest);
    // A task that joins a later wake-up leaves the thread asleep.
    const int64_t planned = plannedLocked();
    if (planned < m_wakeUs) wakeByLocked(planned);
}

void SystemTimer::scheduleAfterMs(std::shared_ptr<TimerTask> task, int64_t delayMs) {
    schedule(std::move(task), nowUs() + std::max<int64_t>(delayMs, 0) * 1000);
}

int64_t SystemTimer::nextRunUs() {
    std::lock_guard<std::mutex> guard(m_lock);
    return plannedLocked();
}

int64_t SystemTimer::plannedLocked() const {
    if (m_entries.empty()) return INT64_MAX;
    // Every task due by the earliest latest run time can run then; the last
    // of their due times runs them all, none early and none beyond its slack.
    // The task that sets that bound is due by it, so there is one.
    const int64_t bound = *m_latest.begin();
    auto last = m_entries.upper_bound(Key{bound, UINT64_MAX});
    return std::prev(last)->first.first;
}

void SystemTimer::wakeByLocked(int64_t wakeUs) {
    if (m_timerFd < 0) {
        m_condition.notify_all();
        return;
    }
    m_wakeUs = wakeUs;
    setExpiry(m_timerFd, wakeUs);
}

void SystemTimer::sleepLocked(std::unique_lock<std::mutex>& lock, int64_t wakeUs) {
    m_wakeUs = wakeUs;
    if (m_timerFd >= 0) {
        setExpiry(m_timerFd, wakeUs);
        lock.unlock();
        uint64_t expirations = 0;
        // A signal ends the read early; the caller looks at the clock again.
        [[maybe_unused]] ssize_t got = ::read(m_timerFd, &expirations, sizeof expirations);
        lock.lock();
    } else if (m_clock->manual() || wakeUs == INT64_MAX) {
        m_condition.wait(lock);
    } else {
        m_condition.wait_for(lock, std::chrono::microseconds(std::max<int64_t>(wakeUs - m_clock->nowUs(), 0)));
    }
    m_wakeUs = INT64_MIN;
}

void SystemTimer::cancel() {
    decltype(m_entries) dropped;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        dropped.swap(m_entries);
        m_latest.clear();
        m_generation.fetch_add(1, std::memory_order_acq_rel);
        m_idle.wait(lock, [this] { return !m_running; });
    }
    // The tasks are released here, outside the lock: their payloads may be
    // messages whose destruction sends acknowledgements.
}

size_t SystemTimer::pending() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
}

void SystemTimer::wake() {
    std::lock_guard<std::mutex> guard(m_lock);
    wakeByLocked(INT64_MIN);
}

void SystemTimer::threadMain() {
    ensureThreadSignalStack();
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        if (m_entries.empty()) {
            sleepLocked(lock, INT64_MAX);
            continue;
        }
        auto first = m_entries.begin();
        if (first->first.first > m_drainUntilUs) {
            const int64_t now = m_clock->nowUs();
            const int64_t planned = plannedLocked();
            if (planned > now) {
                sleepLocked(lock, planned);
                continue;
            }
            // Everything due by now runs in this wake-up, in due order,
            // including what the tasks run here schedule for before now.
            m_drainUntilUs = now;
        }
        std::shared_ptr<TimerTask> task = std::move(first->second.task);
        m_latest.erase(m_latest.find(first->second.latestUs));
        m_entries.erase(first);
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
