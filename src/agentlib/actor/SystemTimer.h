#pragma once
// The process's one timer thread: every delayed send, named tick and receive
// timeout is a task run here at its due time. Tasks run in due order (equal
// due times in scheduling order); a task does one tell and nothing else.
// The clock is injectable so tests advance time instead of sleeping.
//
// At rest each wake-up of a thread costs more than the work it does, so the
// timer lets tasks that fall due close together share one: a task scheduled
// a second or more ahead may run up to `slackUs` of its delay late, and the
// thread, instead of waking at the first due time, wakes at the last due time
// that still keeps every task it then runs within its own slack. A task is
// never run before its due time, and one that has nothing to share a wake-up
// with runs on time. Tasks that fall due together once and are scheduled
// again with the same period (the periodic ticks) go on falling due together.
// With the steady clock the thread sleeps on a timerfd that a new earlier
// wake-up time re-arms from the scheduling thread, so neither a later task
// nor an earlier one wakes the timer thread before it has something to run.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

class TimerClock {
public:
    virtual ~TimerClock() = default;
    // Microseconds on a monotonic scale.
    virtual int64_t nowUs() = 0;
    // True for clocks that only move when told: the timer then waits for a
    // wake-up instead of for the real time to pass.
    virtual bool manual() const { return false; }
};

class SystemTimer;

// A clock for tests: time stands still until `advanceMs`.
class ManualTimerClock : public TimerClock {
public:
    int64_t nowUs() override;
    bool manual() const override { return true; }
    void advanceMs(int64_t ms);
    void attach(SystemTimer* timer);
    void detach(SystemTimer* timer);

private:
    std::mutex m_lock;
    int64_t m_nowUs = 1'000'000;
    std::vector<SystemTimer*> m_timers;
};

class TimerTask {
public:
    virtual ~TimerTask() = default;
    virtual void run() = 0;
    // A cancelled task is never run; the timer drops it at its due time.
    void cancel() { m_cancelled.store(true, std::memory_order_release); }
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_cancelled{false};
};

class SystemTimer {
public:
    // Without a clock the steady clock is used.
    explicit SystemTimer(std::shared_ptr<TimerClock> clock = nullptr);
    ~SystemTimer();
    SystemTimer(const SystemTimer&) = delete;
    SystemTimer& operator=(const SystemTimer&) = delete;

    int64_t nowUs() const { return m_clock->nowUs(); }
    void schedule(std::shared_ptr<TimerTask> task, int64_t dueUs);
    void scheduleAfterMs(std::shared_ptr<TimerTask> task, int64_t delayMs);

    // How late a task scheduled `delayUs` ahead may run: none under a
    // second, a 32nd of the delay above (at most a second).
    static int64_t slackUs(int64_t delayUs);

    // When the thread means to run the next tasks (INT64_MAX with none).
    int64_t nextRunUs();

    // Drops every pending task and returns once a task that is running has
    // finished: nothing scheduled before the call runs after it.
    void cancel();

    // Tasks waiting (cancelled ones included until their due time).
    size_t pending();

    // Changes with every cancel(): a task scheduled under an older
    // generation will never run.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    // Wakes the thread to look at the clock again (manual clocks).
    void wake();

private:
    // Due order; equal due times in scheduling order.
    using Key = std::pair<int64_t, uint64_t>;
    struct Entry {
        int64_t latestUs;
        std::shared_ptr<TimerTask> task;
    };

    void threadMain();
    int64_t plannedLocked() const;
    // Blocks until `wakeUs` (INT64_MAX: until woken), a wake-up or an
    // earlier time set by schedule.
    void sleepLocked(std::unique_lock<std::mutex>& lock, int64_t wakeUs);
    // Brings the sleeping thread up by `wakeUs` (INT64_MIN: at once).
    void wakeByLocked(int64_t wakeUs);

    std::shared_ptr<TimerClock> m_clock;
    // A timerfd on the steady clock's scale; -1 with other clocks (or none
    // to be had), which wait on the condition variable.
    int m_timerFd = -1;
    std::mutex m_lock;
    std::condition_variable m_condition;
    std::condition_variable m_idle;
    std::map<Key, Entry> m_entries;
    // The latest run time of every entry: the first bounds the next wake-up.
    std::multiset<int64_t> m_latest;
    uint64_t m_sequence = 0;
    // Tasks due by this time run one after the other without a new plan.
    int64_t m_drainUntilUs = INT64_MIN;
    // The time the sleeping thread will be up by; INT64_MIN while it is up.
    int64_t m_wakeUs = INT64_MIN;
    bool m_running = false;  // a task is being run, outside the lock
    bool m_stopping = false;
    std::atomic<uint64_t> m_generation{0};
    std::thread m_thread;
};
