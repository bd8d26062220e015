#pragma once
// The process's readiness engine on Linux: epoll, with an eventfd to cut a
// wait short. Level-triggered, so a ready socket that nobody reads is
// reported again by every wait, as the select actor expects. Unlike select,
// it takes descriptors of any number, and a wait costs in proportion to the
// ready sockets, not the registered ones.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "agentlib/net/PollEngine.h"

class SelectEngine : public PollEngine {
public:
    SelectEngine();
    ~SelectEngine() override;
    SelectEngine(const SelectEngine&) = delete;
    SelectEngine& operator=(const SelectEngine&) = delete;

    void add(int fd, int ops) override;
    void modify(int fd, int ops) override;
    void remove(int fd) override;
    std::map<int, int> wait(int64_t timeoutUs) override;
    void wakeup() override;
    void flush() override;

private:
    // Brings the kernel's interest for fd from `before` to `after`.
    void applyInterest(int fd, int before, int after);
    void drainWakeup();
    // True, once, when wakeup was called since the last look.
    bool wokenSinceLastWait();

    // The registered fds and the directions wanted for each (0: registered
    // but never reported).
    std::map<int, int> m_registered;
    // Registered fds the kernel refused (closed by their owner, or not a
    // socket): reported with all wanted directions at the next wait, so the
    // owner meets the error instead of waiting for ever.
    std::set<int> m_refused;
    std::vector<epoll_event> m_events;
    // A wake-up writes the eventfd only while a wait sleeps, or is about to:
    // most come while the select actor is busy with the previous cycle's
    // answers, and the write would cost a system call and an early return of
    // the next wait. The count tells a wait that wake-ups came since the last
    // one, which then returns at once without the write.
    std::atomic<uint64_t> m_wakeups{0};
    std::atomic<bool> m_sleeping{false};
    // m_wakeups as the last wait saw it; the waiting thread's own.
    uint64_t m_wakeupsSeen = 0;
    int m_epoll = -1;
    int m_wakeupClient = -1;
    int m_wakeupServer = -1;
};

// Defined here for the platform hook; the caller owns the engine.
SelectEngine* createSelectEngine();
