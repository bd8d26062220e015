#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// How many pieces of work that outlive their owner are still running (a
// detached thread, a future's start), with a wait for the last to end. Kept
// in an object that is never destroyed: such work may still end while static
// destructors run at exit.
class RunningCount {
public:
    void begin();
    void end();
    // False when work was still running after timeoutMs.
    bool awaitNone(int64_t timeoutMs);

    // Counts the work of one scope.
    class Scope {
    public:
        explicit Scope(RunningCount& count) : m_count(count) { m_count.begin(); }
        ~Scope() { m_count.end(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RunningCount& m_count;
    };

private:
    std::mutex m_lock;
    std::condition_variable m_none;
    int m_running = 0;
};
