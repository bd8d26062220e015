#include "agentlib/core/ProcessExit.h"
#include "agentlib/actor/Dispatcher.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/BusyHost.h"
#include "agentlib/actor/LiveCells.h"
#include "agentlib/actor/MessageRun.h"
#include "agentlib/actor/RunningCount.h"
#include "agentlib/core/AbstractLogger.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/SignalStack.h"

class Dispatcher::Thread {
public:
    explicit Thread(int number) : m_number(number) {}

    std::thread m_thread;
    int m_number;
    // The cell being run, for the dump, which names it only while it is
    // among the live cells (a view of them keeps it from going away): a run
    // takes no lock to show itself.
    std::atomic<ActorCell*> m_current{nullptr};
    std::list<Thread*>::iterator m_place;
    // Set when the dispatcher was destroyed from this very thread: the thread
    // frees the dispatcher when it leaves.
    bool m_freesDispatcher = false;
};

namespace {

// A thread about to park lets go of its message run, so that what its last
// messages left there goes with them instead of waiting for the thread's next
// busy spell. True when the lock was let go meanwhile: the caller looks again.
bool retireMessageRunUnlocked(std::unique_lock<std::mutex>& lock) {
    if (!threadHoldsMessageRun()) return false;
    lock.unlock();
    retireThreadMessageRun();
    lock.lock();
    return true;
}

std::atomic<void (*)()> g_threadEndHook{nullptr};

// Threads detached from their dispatcher and still running.
RunningCount& detachedThreads() {
    static auto* threads = new RunningCount();
    return *threads;
}

void noteDetached() { detachedThreads().begin(); }

// The last step of a dispatcher thread.
void threadEnds(bool detached) {
    if (auto hook = g_threadEndHook.load()) hook();
    if (detached) detachedThreads().end();
}

std::mutex g_registryMutex;
std::set<Dispatcher*>& registry() {
    static auto* dispatchers = new std::set<Dispatcher*>();
    return *dispatchers;
}

std::atomic<int> g_threadNumbers{0};

// The pool the current thread belongs to, whether it is running a cell, how
// deep in blocking sections of its pool it is, and whether a wake-up of that
// pool was put off by a tell of the cell it runs.
thread_local Dispatcher* t_ownPool = nullptr;
thread_local bool t_runningCell = false;
thread_local int t_blockingDepth = 0;
thread_local bool t_wakePutOff = false;
// When this pool thread last ran out of work (zero while it has some), and
// the poll window its last wait for work earned.
thread_local std::chrono::steady_clock::time_point t_idleSince{};
thread_local std::chrono::microseconds t_pollWindow = Dispatcher::kBasePollWindow;
// Milliseconds on the steady clock of the first of an unbroken run of failed
// thread starts in any dispatcher; 0: none recorded.
std::atomic<int64_t> g_firstFailureMs{0};

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count() + 1;  // never 0, which means "none"
}

void trace(const std::string& text) {
    if (logLevel() >= 8) log(8, text);
}

int64_t configInt(const std::string& key, int64_t fallback) {
    try {
        return config().getInt(key);
    } catch (...) {
        return fallback;
    }
}

class ThreadStartFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

uint64_t Dispatcher::maximumFor(uint64_t blockers, uint64_t processors, int32_t maxThreads) {
    uint64_t maximum = blockers + processors;
    if (maxThreads >= 0 && static_cast<uint64_t>(maxThreads) < maximum) maximum = static_cast<uint64_t>(maxThreads);
    return maximum;
}

uint64_t Dispatcher::targetFor(uint64_t blockers, uint64_t queued, uint64_t processors, int32_t maxThreads,
                               uint64_t queuePerThread) {
    uint64_t wanted = blockers + 1 + queued / std::max<uint64_t>(queuePerThread, 1);
    return std::min(maximumFor(blockers, processors, maxThreads), wanted);
}

DispatcherPtr makeDispatcher(int32_t maxThreads, std::string name) {
    return makeDispatcher(maxThreads, std::move(name), Dispatcher::Tuning{});
}

DispatcherPtr makeDispatcher(int32_t maxThreads, std::string name, Dispatcher::Tuning tuning) {
    return DispatcherPtr(new Dispatcher(maxThreads, std::move(name), tuning), Dispatcher::Deleter{});
}

Dispatcher::Dispatcher(int32_t maxThreads, std::string name, Tuning tuning)
    : m_processors(tuning.processors ? tuning.processors : std::max(1u, std::thread::hardware_concurrency())),
      m_maxThreads(maxThreads),
      m_queuePerThread(std::max<uint64_t>(tuning.queuePerThread, 1)),
      m_idleRetireMs(tuning.idleRetireMs),
      m_runBudget(tuning.runBudget),
      m_longPolls(tuning.longPolls),
      m_name(std::move(name)) {
    if (logLevel() >= 8) {
        std::ostringstream text;
        text << "dispatcher " << static_cast<const void*>(this) << " created";
        log(8, text.str());
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ensurePoolLocked();
        if (m_threads.empty()) exitProcess("could not create thread for dispatcher " + m_name);
    }
    std::lock_guard<std::mutex> guard(g_registryMutex);
    registry().insert(this);
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::Deleter::operator()(Dispatcher* dispatcher) const {
    if (dispatcher->shutdown()) delete dispatcher;
}

bool Dispatcher::shutdown() {
    {
        std::lock_guard<std::mutex> guard(g_registryMutex);
        registry().erase(this);
    }
    std::list<Thread*> others;
    Thread* own = nullptr;
    std::deque<ActorRef> queued;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        m_condition.notify_all();
        for (Thread* thread : m_threads) {
            if (thread->m_thread.get_id() == std::this_thread::get_id()) {
                own = thread;
            } else {
                others.push_back(thread);
            }
        }
        if (own) {
            // A thread cannot join itself: it leaves on its own once the cell
            // whose release brought us here is gone, and frees us then.
            own->m_freesDispatcher = true;
            own->m_thread.detach();
            noteDetached();
        }
        queued.swap(m_runQueue);
        m_queuedHint.store(0, std::memory_order_relaxed);
    }
    for (Thread* thread : others) {
        thread->m_thread.join();
        delete thread;
    }
    // Cells still queued are released, not run.
    queued.clear();
    return own == nullptr;
}

uint64_t Dispatcher::maximumLocked() const {
    return maximumFor(m_blockers, m_processors, m_maxThreads);
}

uint64_t Dispatcher::targetLocked() const {
    return targetFor(m_blockers, m_runQueue.size(), m_processors, m_maxThreads, m_queuePerThread);
}

void Dispatcher::ensurePoolLocked() {
    if (logLevel() >= 8) {
        log(8, "ensurePool sz:" + std::to_string(m_threads.size()) + " min:" + std::to_string(targetLocked()) +
                   " blockers:" + std::to_string(m_blockers));
    }
    while (m_threads.size() < targetLocked()) {
        if (!startThreadLocked()) break;
    }
}

bool Dispatcher::startThreadLocked() {
    auto* thread = new Thread(++g_threadNumbers);
    m_threads.push_back(thread);
    thread->m_place = std::prev(m_threads.end());
    std::string failure;
    try {
        if (!getConfigStringOr("dispatcher-fail-thread-creation").empty()) {
            throw ThreadStartFailure("intentional failure in thread creation");
        }
        thread->m_thread = std::thread(&Dispatcher::threadMain, this, thread);
        g_firstFailureMs.store(0);
        return true;
    } catch (const ThreadStartFailure& error) {
        failure = std::string("Exception: ") + error.what();
    } catch (const std::system_error& error) {
        failure = std::string("System exception: ") + error.what();
    }
    m_threads.erase(thread->m_place);
    delete thread;

    int64_t now = steadyMs();
    int64_t first = 0;
    if (g_firstFailureMs.compare_exchange_strong(first, now)) return false;
    if (now - first > configInt("thread-creation-failure-max-ms", 120000)) {
        if (auto logger = mainLogger()) dumpForExitLocked(*logger);
        exitProcess("could not create thread: " + failure);
    }
    return false;
}

void Dispatcher::threadMain(Dispatcher* dispatcher, Thread* thread) {
    ensureThreadSignalStack();
    t_ownPool = dispatcher;
    const int number = thread->m_number;
    trace("Thread " + std::to_string(number) + " started");
    std::unique_lock<std::mutex> lock(dispatcher->m_lock, std::defer_lock);
    for (;;) {
        ActorRef cell;
        lock.lock();
        bool wake = false;
        const Next next = dispatcher->awaitCellLocked(lock, cell, wake);
        if (next == Next::Leave) break;
        if (next == Next::Retire) {
            dispatcher->m_threads.erase(thread->m_place);
            thread->m_thread.detach();
            noteDetached();
            lock.unlock();
            trace("Thread " + std::to_string(number) + " finished");
            delete thread;
            threadEnds(true);
            return;
        }
        lock.unlock();
        if (wake) dispatcher->m_condition.notify_one();
        thread->m_current.store(cell.get(), std::memory_order_relaxed);
        // Every run passes here: the text is built only when it is logged.
        if (logLevel() >= 8) trace("dispatched on thread " + std::to_string(number));
        t_runningCell = true;
        ActorCell::runOnThisThread(cell);
        t_runningCell = false;
        if (logLevel() >= 8) trace("idling on thread " + std::to_string(number));
        // Whatever the run queued without waking anyone, this thread takes
        // next: the queue is looked at before any parking.
        t_wakePutOff = false;
        thread->m_current.store(nullptr, std::memory_order_relaxed);
        // The last reference to the cell may be the last one to this
        // dispatcher too; its destruction then runs here, unlocked.
        cell.reset();
    }
    bool freesDispatcher = thread->m_freesDispatcher;
    lock.unlock();
    if (freesDispatcher) {
        delete thread;
        delete dispatcher;
    }
    threadEnds(freesDispatcher);
}

Dispatcher::Next Dispatcher::awaitCellLocked(std::unique_lock<std::mutex>& lock, ActorRef& cell, bool& wake) {
    for (;;) {
        if (m_stopping) return Next::Leave;
        if (!m_runQueue.empty()) {
            if (t_idleSince != std::chrono::steady_clock::time_point{}) {
                t_pollWindow = pollWindowFor(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - t_idleSince));
                t_idleSince = {};
            }
            cell = std::move(m_runQueue.front());
            m_runQueue.pop_front();
            m_queuedHint.store(m_runQueue.size(), std::memory_order_relaxed);
            // Cells queued while this thread was polling woke nobody.
            wake = wakeWantedLocked();
            return Next::Run;
        }
        if (t_idleSince == std::chrono::steady_clock::time_point{}) t_idleSince = std::chrono::steady_clock::now();
        if (m_polling == 0 && lookingPays()) {
            // One thread of the pool polls before parking: a cell told again
            // just after it ran out of messages costs no wake-up then. Not
            // on a busy host: a poller that loses its core meanwhile leaves
            // a cell told then waiting, unwoken, for its next time slice.
            ++m_polling;
            lock.unlock();
            pollRunQueue();
            lock.lock();
            --m_polling;
            // Looked at again under the lock before parking: a cell queued
            // after the poll gave up woke nobody, since this thread counted
            // as polling then.
            if (!m_runQueue.empty() || m_stopping) continue;
            if (m_longPolls && t_pollWindow > kBasePollWindow && lookingPays()) {
                // No longer counted as polling: a tell wakes a parked thread
                // as usual, in case this one waits behind others for a core.
                lock.unlock();
                yieldForRunQueue(t_pollWindow - kBasePollWindow);
                lock.lock();
                if (!m_runQueue.empty() || m_stopping) continue;
            }
        }
        if (retireMessageRunUnlocked(lock)) continue;
        // A thread above the target parks only for as long as it may stay
        // idle, then retires. The poll above comes first even so: a pool
        // that grew for a blocking section and parked every idle thread here
        // paid a wake-up for every cell, and its threads, woken in turn,
        // never stayed idle long enough to retire.
        if (m_threads.size() > targetLocked()) {
            ++m_parked;
            auto status = m_condition.wait_for(lock, std::chrono::milliseconds(m_idleRetireMs));
            --m_parked;
            if (status == std::cv_status::timeout && !m_stopping && m_runQueue.empty() &&
                m_threads.size() > targetLocked()) {
                return Next::Retire;
            }
            continue;
        }
        ++m_parked;
        m_condition.wait(lock);
        --m_parked;
    }
}

std::chrono::microseconds Dispatcher::pollWindowFor(std::chrono::microseconds lastWait) {
    if (lastWait > kLongestPollWindow / 2) return kBasePollWindow;
    return std::max(kBasePollWindow, lastWait * 2);
}

bool Dispatcher::pollRunQueue() const {
    auto last = std::chrono::steady_clock::now();
    const auto until = last + kBasePollWindow;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (m_queuedHint.load(std::memory_order_relaxed) != 0) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            std::this_thread::yield();
#endif
        }
        const auto now = std::chrono::steady_clock::now();
        // A gap between two looks is the core taken away meanwhile.
        if (lookWasSlow(last, now)) return m_queuedHint.load(std::memory_order_relaxed) != 0;
        if (now >= until) return false;
        last = now;
    }
}

// The longer window, earned by hand-offs that come back within 200 us (two
// pools passing a request to and fro, as the agent's link and a service's
// sessions do), yields the processor between looks instead of pausing: on a
// busy machine the runnable threads then lose little to it, where 300 us of
// pausing took a core the other side of the hand-off wanted. What it costs
// an idle machine: while messages reach a pool every 50-200 us (5-20 k a
// second), one of its threads stays on a core between them, yielding; a
// pool whose work is further apart polls no longer than the base window,
// and one that falls idle spends one longer window (400 us at most) after
// its last quick hand-off.
bool Dispatcher::yieldForRunQueue(std::chrono::microseconds window) const {
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        if (m_queuedHint.load(std::memory_order_relaxed) != 0) return true;
        const auto before = std::chrono::steady_clock::now();
        if (before >= until) return false;
        sched_yield();
        if (lookWasSlow(before, std::chrono::steady_clock::now())) {
            return m_queuedHint.load(std::memory_order_relaxed) != 0;
        }
    }
}

void Dispatcher::setThreadEndHook(void (*hook)()) { g_threadEndHook.store(hook); }

bool Dispatcher::awaitDetachedThreads(int64_t timeoutMs) { return detachedThreads().awaitNone(timeoutMs); }

void Dispatcher::enterBlocking() {
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_blockers;
    trace("enterBlocking: " + std::to_string(m_blockers));
    ensurePoolLocked();
    if (t_ownPool == this) {
        // This thread may wait long: a cell it queued must not wait with it.
        ++t_blockingDepth;
        if (t_wakePutOff) {
            t_wakePutOff = false;
            const bool wake = wakeWantedLocked();
            lock.unlock();
            if (wake) m_condition.notify_one();
        }
    }
}

void Dispatcher::leaveBlocking() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_blockers > 0) --m_blockers;
    trace("leaveBlocking: " + std::to_string(m_blockers));
    if (t_ownPool == this && t_blockingDepth > 0) --t_blockingDepth;
}

void Dispatcher::enqueue(ActorRef cell) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const bool wasEmpty = m_runQueue.empty();
        m_runQueue.push_back(std::move(cell));
        m_queuedHint.store(m_runQueue.size(), std::memory_order_relaxed);
        if (wasEmpty && t_ownPool == this && t_runningCell && t_blockingDepth == 0) {
            t_wakePutOff = true;
            return;
        }
        wake = wakeWantedLocked();
    }
    // Signalled after the lock is let go: the woken thread's first step is
    // to take it, and would otherwise wait for it at once.
    if (wake) m_condition.notify_one();
}

bool Dispatcher::wakeWantedLocked() {
    const bool wanted = !m_runQueue.empty() && m_polling == 0 && m_parked > 0;
    if (wanted) ++m_wakeUps;
    return wanted;
}

void Dispatcher::settlePutOffWake() {
    if (!t_wakePutOff) return;
    t_wakePutOff = false;
    Dispatcher* pool = t_ownPool;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(pool->m_lock);
        wake = pool->wakeWantedLocked();
    }
    if (wake) pool->m_condition.notify_one();
}

Dispatcher::Stats Dispatcher::stats() {
    std::lock_guard<std::mutex> guard(m_lock);
    return Stats{m_threads.size(), targetLocked(), maximumLocked(), m_blockers, m_runQueue.size(), m_parked, m_wakeUps};
}

void Dispatcher::dump(int level, AbstractLogger& logger, bool detailed) {
    std::lock_guard<std::mutex> guard(m_lock);
    dumpLocked(level, logger, detailed);
}

void Dispatcher::dumpForExitLocked(AbstractLogger& logger) {
    // This dispatcher's lock is held and the process is about to end: take
    // the other locks only if they are free, never wait for them.
    std::unique_lock<std::mutex> registryLock(g_registryMutex, std::try_to_lock);
    if (!registryLock.owns_lock()) {
        dumpLocked(6, logger, false);
        return;
    }
    for (Dispatcher* dispatcher : registry()) {
        if (dispatcher == this) {
            dumpLocked(6, logger, false);
        } else if (dispatcher->m_lock.try_lock()) {
            dispatcher->dumpLocked(6, logger, false);
            dispatcher->m_lock.unlock();
        }
    }
}

void Dispatcher::dumpLocked(int level, AbstractLogger& logger, bool detailed) {
    logger.log(level, "Dispatcher '" + m_name + "' sz:" + std::to_string(m_threads.size()) +
                          " min:" + std::to_string(targetLocked()) + " max:" + std::to_string(maximumLocked()) +
                          " block:" + std::to_string(m_blockers) + " queue:" + std::to_string(m_runQueue.size()));
    if (!detailed) return;
    std::ostringstream header;
    header << std::setw(8) << "thread" << std::setw(25) << "actor";
    logger.log(level, header.str());
    LiveCells::View live;
    for (Thread* thread : m_threads) {
        ActorCell* current = thread->m_current.load(std::memory_order_relaxed);
        std::ostringstream row;
        row << std::setw(8) << thread->m_number << std::setw(25)
            << (current && live.contains(current) ? nameOf(current) : std::string("(idle)"));
        logger.log(level, row.str());
    }
}

void dumpDispatchers(int level, AbstractLogger& logger, bool detailed) {
    std::lock_guard<std::mutex> guard(g_registryMutex);
    for (Dispatcher* dispatcher : registry()) dispatcher->dump(level, logger, detailed);
}

void enterBlocking() {
    ActorCell* cell = ActorCell::current();
    if (cell) cell->dispatcher()->enterBlocking();
}

void leaveBlocking() {
    ActorCell* cell = ActorCell::current();
    if (cell) cell->dispatcher()->leaveBlocking();
}
