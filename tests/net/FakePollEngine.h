#pragma once
// A PollEngine that records what the select actor asks of it and whose
// waits end only when the test supplies readiness, wakes it, or (for a zero
// time-out) at once.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/PollEngine.h"

class FakePollEngine : public PollEngine {
public:
    void add(int fd, int ops) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_interest[fd] |= ops & 7;
        record("add " + std::to_string(fd) + " " + std::to_string(ops));
    }
    void modify(int fd, int ops) override {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_interest.find(fd);
        if (it != m_interest.end()) it->second = ops & 7;
        record("modify " + std::to_string(fd) + " " + std::to_string(ops));
    }
    void remove(int fd) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_interest.erase(fd);
        record("remove " + std::to_string(fd));
    }
    std::map<int, int> wait(int64_t timeoutUs) override {
        // As the real engine: the dispatcher may run other actors meanwhile.
        enterBlocking();
        std::map<int, int> ready = waitForReadiness(timeoutUs);
        leaveBlocking();
        return ready;
    }

    std::map<int, int> waitForReadiness(int64_t timeoutUs) {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_waits;
        m_lastTimeoutUs = timeoutUs;
        m_changed.notify_all();
        if (timeoutUs > 0) {
            m_changed.wait_for(lock, std::chrono::microseconds(timeoutUs),
                               [&] { return m_woken || !m_supplied.empty(); });
        }
        m_woken = false;
        if (m_supplied.empty()) return {};
        std::map<int, int> ready = m_supplied.front();
        m_supplied.pop_front();
        return ready;
    }
    void wakeup() override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_woken = true;
        m_changed.notify_all();
    }
    void flush() override {}

    // Readiness for the current or next wait.
    void supply(std::map<int, int> ready) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_supplied.push_back(std::move(ready));
        m_changed.notify_all();
    }
    std::map<int, int> interest() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_interest;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }
    int waits() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_waits;
    }
    int64_t lastTimeoutUs() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastTimeoutUs;
    }
    // Waits until a wait is running or has run `count` times.
    bool waitForWaits(int count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_waits >= count; });
    }

private:
    void record(std::string call) {
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<int, int> m_interest;
    std::vector<std::string> m_calls;
    std::deque<std::map<int, int>> m_supplied;
    bool m_woken = false;
    int m_waits = 0;
    int64_t m_lastTimeoutUs = -1;
};
