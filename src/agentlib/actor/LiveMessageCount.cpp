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

// The calling thread's counter, listed while the thread lives; when the
// thread ends, what it counted moves to the ended threads' total.
struct ThreadLiveCounter {
    LiveCounter counter;

    ThreadLiveCounter() {
        LiveCounters& counters = liveCounters();
        std::lock_guard<std::mutex> guard(counters.lock);
        counter.next = counters.threads;
        counters.threads = &counter;
    }

    ~ThreadLiveCounter() {
        LiveCounters& counters = liveCounters();
        std::lock_guard<std::mutex> guard(counters.lock);
        counters.ended.fetch_add(counter.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
        for (LiveCounter** link = &counters.threads; *link; link = &(*link)->next) {
            if (*link == &counter) {
                *link = counter.next;
                break;
            }
        }
        t_liveCounter = nullptr;
        t_liveCounterEnded = true;
    }
};

}  // namespace

void countLiveMessages(int64_t delta) {
    LiveCounter* counter = t_liveCounter;
    if (!counter) {
        if (t_liveCounterEnded) {
            liveCounters().ended.fetch_add(delta, std::memory_order_relaxed);
            return;
        }
        thread_local ThreadLiveCounter own;
        counter = t_liveCounter = &own.counter;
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
