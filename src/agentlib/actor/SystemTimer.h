#pragma once
// The process's one timer thread: every delayed send, named tick and receive
// timeout is a task run here at its due time. Tasks run in due order (equal
// due times in scheduling order); a task does one tell and nothing else.
// The clock is injectable so tests advance time instead of sleeping.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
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
    struct Entry {
        int64_t due;
        uint64_t sequence;
        std::shared_ptr<TimerTask> task;
        bool operator>(const Entry& other) const {
            return due != other.due ? due > other.due : sequence > other.sequence;
        }
    };

    void threadMain();

    std::shared_ptr<TimerClock> m_clock;
    std::mutex m_lock;
    std::condition_variable m_condition;
    std::condition_variable m_idle;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_queue;
    uint64_t m_sequence = 0;
    bool m_running = false;  // a task is being run, outside the lock
    bool m_stopping = false;
    std::atomic<uint64_t> m_generation{0};
    std::thread m_thread;
};
