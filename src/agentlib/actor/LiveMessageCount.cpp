#include "agentlib/actor/LiveMessageCount.h"

#include <atomic>
#include <mutex>

namespace {

// Each thread counts the messages it builds and drops on a counter of its
// own, with a plain load and store: a locked add is a full fence, and every
// new message would wait there until all its stores, to lines the receiving
// core may hold, were done. The sum is exact whenever no message is being
// built or dropped.
struct alignas(64) LiveCounter {
    std::atomic<int64_t> count{0};
    LiveCounter* next = nullptr;
};

struct LiveCounters {
    std::mutex lock;
    LiveCounter* threads = nullptr;
    // What the ended threads counted, and what threads count once their own
    // counter is gone (messages dropped by their other thread-locals'
    // destructors).
    std::atomic<int64_t> ended{0};
};

LiveCounters& liveCounters() {
    // Never destroyed: messages may go while statics do.
    static LiveCounters* counters = new LiveCounters;
    return *counters;
}

thread_local LiveCounter* t_liveCounter = nullptr;
thread_local bool t_liveCounterEnded = false;

// Folds the thread's count into the ended threads' when the thread ends.
struct LiveCounterOwner {
    LiveCounterOwner() = default;
    LiveCounterOwner(const LiveCounterOwner&) = delete;
    LiveCounterOwner& operator=(const LiveCounterOwner&) = delete;
    ~LiveCounterOwner() {
        LiveCounters& counters = liveCounters();
        {
            std::lock_guard<std::mutex> guard(counters.lock);
            counters.ended.fetch_add(t_liveCounter->count.load(std::memory_order_relaxed), std::memory_order_relaxed);
            for (LiveCounter** link = &counters.threads; *link; link = &(*link)->next) {
                if (*link == t_liveCounter) {
                    *link = t_liveCounter->next;
                    break;
                }
            }
        }
        delete t_liveCounter;
        t_liveCounter = nullptr;
        t_liveCounterEnded = true;
    }
};

LiveCounter* registerLiveCounter() {
    thread_local LiveCounterOwner owner;
    auto* counter = new LiveCounter;
    LiveCounters& counters = liveCounters();
    std::lock_guard<std::mutex> guard(counters.lock);
    counter->next = counters.threads;
    counters.threads = counter;
    return t_liveCounter = counter;
}

}  // namespace

void countLiveMessages(int64_t delta) {
    LiveCounter* counter = t_liveCounter;
    if (!counter) {
        if (t_liveCounterEnded) {
            liveCounters().ended.fetch_add(delta, std::memory_order_relaxed);
            return;
        }
        counter = registerLiveCounter();
    }
    counter->count.store(counter->count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

int64_t liveMessages() {
    LiveCounters& counters = liveCounters();
    std::lock_guard<std::mutex> guard(counters.lock);
    int64_t live = counters.ended.load(std::memory_order_relaxed);
    for (const LiveCounter* counter = counters.threads; counter; counter = counter->next) {
        live += counter->count.load(std::memory_order_relaxed);
    }
    return live;
}
