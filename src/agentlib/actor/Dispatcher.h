#pragma once
// A named pool of threads that run actor cells. It starts with one thread and
// adds threads only when one of its threads enters a blocking section, up to a
// target that counts the blocked threads and the queued cells; a long run
// queue alone starts no thread. Threads above the target retire after an idle
// period. An idle thread polls the run queue briefly before it parks, so a
// cell told again at once is picked up without a wake-up through the kernel;
// not while the host's cores are taken by others (see BusyHost.h), where the
// kernel's wake-up is the faster way. A pool above its target polls so too:
// its spare threads retire only when the poller leaves them no work.
// A cell told by an actor running on one of the pool's own threads into an
// empty queue wakes nobody while the telling handler runs: the wake-up is
// made when the handler returns, or earlier when it enters a blocking
// section, so the rest of the handler's work does not race a second thread
// for the queue. A cell still queued when the run ends is taken by the same
// thread, often before the woken one gets to it. Parked threads are
// signalled after the lock is let go.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "agentlib/actor/ActorRef.h"

class AbstractLogger;

class Dispatcher {
public:
    // Tunable for tests; the defaults are the system's.
    struct Tuning {
        uint64_t processors = 0;       // 0: the machine's processor count
        int64_t idleRetireMs = 1000;   // a thread above target retires after this idle time
        uint64_t queuePerThread = 5;   // queued cells that justify one more thread
        // Messages one run of a cell may deliver before the cell goes to the
        // back of the run queue; 0: a run drains the whole mailbox.
        uint32_t runBudget = 0;
        // Whether an idle thread may look on, yielding, past the base poll
        // window (see pollWindowFor). Meanwhile a tell wakes a parked
        // thread, which only a pool with a spare one has: tests that compare
        // pools by their wake-ups turn it off.
        bool longPolls = true;
    };

    // How long an idle thread looks at the run queue before it parks, given
    // how long its last wait for work lasted (idle to next cell): twice that
    // wait while it is short, so a hand-off that keeps coming back at about
    // the same pace is caught without a wake-up; the base window once work
    // came later than the longest window allows, so a pool with no work, or
    // with work further apart, polls no longer than the base window.
    static std::chrono::microseconds pollWindowFor(std::chrono::microseconds lastWait);
    static constexpr std::chrono::microseconds kBasePollWindow{50};
    static constexpr std::chrono::microseconds kLongestPollWindow{400};

    // maximum = blockers + processors, lowered to the cap when it is not negative.
    static uint64_t maximumFor(uint64_t blockers, uint64_t processors, int32_t maxThreads);
    // target = min(maximum, blockers + 1 + queued / queuePerThread).
    static uint64_t targetFor(uint64_t blockers, uint64_t queued, uint64_t processors,
                              int32_t maxThreads, uint64_t queuePerThread = 5);

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Runs on every dispatcher thread as its last step: a library that keeps
    // per-thread state frees it here, while the library is still set up. A
    // thread that leaves on its own (retired, or detached by its dispatcher's
    // end) may otherwise outlive the library's clean-up at process exit.
    // Set once at start-up, before dispatchers run.
    static void setThreadEndHook(void (*hook)());
    // Waits until the threads that left on their own have run to their end,
    // at most `timeoutMs`; true when none is left.
    static bool awaitDetachedThreads(int64_t timeoutMs);

    const std::string& name() const { return m_name; }
    uint32_t runBudget() const { return m_runBudget; }

    // Around a call that may block the current thread: the pool starts
    // replacement threads so the other cells keep running.
    void enterBlocking();
    void leaveBlocking();

    // Appends a cell to the run queue and wakes one parked thread, unless a
    // thread is polling the queue and takes it anyway, or the caller is a
    // thread of this pool that will take it itself (see above).
    void enqueue(ActorRef cell);

    // Whether cells wait in the run queue for a thread; read without the
    // lock, so only a hint.
    bool cellsQueued() const { return m_queuedHint.load(std::memory_order_relaxed) != 0; }

    // Called by a running cell after each step, and before its abort hook:
    // makes the wake-up that a tell of the step just done put off. Cheap
    // when none is owed.
    static void settlePutOffWake();

    // The summary line, and with `detailed` one row per thread.
    void dump(int level, AbstractLogger& logger, bool detailed);

    // Snapshot of the counters, for diagnostics and tests.
    struct Stats {
        uint64_t threads;
        uint64_t target;
        uint64_t maximum;
        uint64_t blockers;
        uint64_t queued;
        uint64_t parked;   // idle threads asleep until a cell is queued
        uint64_t wakeUps;  // parked threads signalled for a queued cell, ever
    };
    Stats stats();

private:
    class Thread;
    friend std::shared_ptr<Dispatcher> makeDispatcher(int32_t, std::string, Tuning);
    struct Deleter {
        void operator()(Dispatcher* dispatcher) const;
    };

    Dispatcher(int32_t maxThreads, std::string name, Tuning tuning);
    ~Dispatcher();

    uint64_t maximumLocked() const;
    uint64_t targetLocked() const;
    void ensurePoolLocked();
    void dumpLocked(int level, AbstractLogger& logger, bool detailed);
    void dumpForExitLocked(AbstractLogger& logger);
    bool startThreadLocked();
    // Stops the pool; false when the calling thread belongs to it and will
    // free the dispatcher itself when it leaves.
    bool shutdown();
    static void threadMain(Dispatcher* dispatcher, Thread* thread);
    enum class Next { Run, Leave, Retire };
    // A pool thread between runs: takes the first queued cell,
    // or polls, parks, retires or leaves by the pool's rules; m_lock held.
    Next awaitCellLocked(std::unique_lock<std::mutex>& lock, ActorRef& cell, bool& wake);
    // Spins the base window for a queued cell; true when one came.
    bool pollRunQueue() const;
    // Looks for a queued cell for up to `window`, yielding the processor
    // between looks; true when one came.
    bool yieldForRunQueue(std::chrono::microseconds window) const;
    // Whether a cell waits, nobody polls and a thread is parked; m_lock held.
    // The signal itself is given after the lock is let go, and is counted
    // here.
    bool wakeWantedLocked();

    std::deque<ActorRef> m_runQueue;
    // Mirrors m_runQueue.size() for threads polling without the lock.
    std::atomic<uint64_t> m_queuedHint{0};
    // Threads polling the run queue before they park, and threads parked on
    // m_condition; both under m_lock.
    uint64_t m_polling = 0;
    uint64_t m_parked = 0;
    uint64_t m_wakeUps = 0;
    std::condition_variable m_condition;
    std::mutex m_lock;
    std::list<Thread*> m_threads;
    uint64_t m_processors;
    uint64_t m_blockers = 0;
    int32_t m_maxThreads;
    uint64_t m_queuePerThread;
    int64_t m_idleRetireMs;
    uint32_t m_runBudget;
    bool m_longPolls;
    bool m_stopping = false;
    std::string m_name;
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

DispatcherPtr makeDispatcher(int32_t maxThreads, std::string name);
DispatcherPtr makeDispatcher(int32_t maxThreads, std::string name, Dispatcher::Tuning tuning);

// Every dispatcher's dump, in registry order.
void dumpDispatchers(int level, AbstractLogger& logger, bool detailed);

// Blocking sections of the current actor's dispatcher; valid only on a thread
// that runs an actor.
void enterBlocking();
void leaveBlocking();

// A blocking section for the length of a scope: every way out, exceptions
// included, leaves it.
class BlockingSection {
public:
    BlockingSection() { enterBlocking(); }
    ~BlockingSection() { leaveBlocking(); }
    BlockingSection(const BlockingSection&) = delete;
    BlockingSection& operator=(const BlockingSection&) = delete;
};
