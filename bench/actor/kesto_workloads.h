#pragma once
// The actor workloads of the runtime benchmarks, each set up once and timed
// per batch: telling from one or more producer threads, ping-pong on a
// one-thread dispatcher, a parent creating and stopping children, and the
// memory of messages queued behind a busy actor. Shared by the Google
// Benchmark program and the side-by-side comparison with a peer runtime, so
// both measure the same code.

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "actor_bench_support.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/MessageRun.h"

namespace kestobench {

// Counts to a target, then wakes the waiting benchmark thread.
class Countdown {
public:
    void arm(int64_t target) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_target = target;
        m_count.store(0);
    }
    void hit() {
        if (m_count.fetch_add(1, std::memory_order_relaxed) + 1 == m_target) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_done.notify_all();
        }
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_done.wait(lock, [this] { return m_count.load() >= m_target; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    std::atomic<int64_t> m_count{0};
    int64_t m_target = 0;
};

// Blocks whoever waits until it is opened.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_opened.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_opened.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_open = false;
};

// How each send gets its message, and how the actor receives it.
enum class Build { Shared, PerSend };
enum class Route { Raw, Handlers };

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes the allocator has handed out and not taken back, over all arenas.
inline int64_t heapInUse() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// Processor time of the calling thread.
inline int64_t threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Processor time of the whole process, every thread.
inline int64_t processCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs `produce` on `producers` threads (on this one when there is one).
template <class Produce>
void runProducers(int producers, const Produce& produce) {
    if (producers == 1) {
        produce();
        return;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t) threads.emplace_back(produce);
    for (std::thread& thread : threads) thread.join();
}

inline ActorRef spawnDetached(const Props& props, const std::string& name, DispatcherPtr dispatcher) {
    return Actor::detachedActorOf(props, name, std::move(dispatcher));
}

inline void stopAndAwait(const ActorRef& ref) {
    ref->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(ref);
}

// Counts every message, through the raw receive or through the typed handler.
class Counter : public Actor {
public:
    Counter(Countdown* countdown, Route route, Gate* gate = nullptr)
        : m_countdown(countdown), m_route(route), m_gate(gate) {}
    void receive(std::shared_ptr<Message const> const& message) override {
        if (m_gate) std::exchange(m_gate, nullptr)->pass();
        if (m_route == Route::Handlers) {
            Actor::receive(message);
        } else {
            m_countdown->hit();
        }
    }
    using Actor::receive;
    void receive(const TestProtobuf&) override { m_countdown->hit(); }

private:
    Countdown* m_countdown;
    Route m_route;
    Gate* m_gate;
};

// `producers` threads tell one actor on "default"; run() returns the seconds
// until every message was handled.
class KestoFanIn {
public:
    KestoFanIn(int producers, Build build, Route route) : m_producers(producers), m_build(build) {
        ensureSystem();
        m_actor = spawnDetached(Props([this, route] { return static_cast<Actor*>(new Counter(&m_countdown, route)); }),
                                "Counter", defaultDispatcher());
        m_shared = payload();
    }
    ~KestoFanIn() { stopAndAwait(m_actor); }

    double run(int64_t perProducer) {
        m_countdown.arm(perProducer * m_producers);
        std::atomic<int64_t> producerCpuNs{0};
        auto produce = [this, perProducer, &producerCpuNs] {
            const int64_t cpuBefore = threadCpuNs();
            if (m_build == Build::Shared) {
                for (int64_t i = 0; i < perProducer; ++i) m_actor->tell(ActorRef(), m_shared);
            } else {
                for (int64_t i = 0; i < perProducer; ++i) m_actor->tell(ActorRef(), payload());
            }
            producerCpuNs.fetch_add(threadCpuNs() - cpuBefore);
        };
        auto start = Clock::now();
        runProducers(m_producers, produce);
        m_countdown.wait();
        m_producerCpuNsPerMessage = static_cast<double>(producerCpuNs.load()) /
                                    static_cast<double>(perProducer * m_producers);
        return secondsSince(start);
    }
    // Processor time the producers spent per message in the last run: their
    // side of the send, which other work on the machine inflates far less
    // than it does the wall-clock rate.
    double producerCpuNsPerMessage() const { return m_producerCpuNsPerMessage; }

private:
    int m_producers;
    Build m_build;
    double m_producerCpuNsPerMessage = 0;
    Countdown m_countdown;
    ActorRef m_actor;
    MessagePtr m_shared;
};

// Two actors on a one-thread dispatcher bounce a message `trips` times.
class Bouncer : public Actor {
public:
    Bouncer(Countdown* countdown, std::atomic<int64_t>* remaining, Build build, Route route)
        : m_countdown(countdown), m_remaining(remaining), m_build(build), m_route(route) {}
    void receive(std::shared_ptr<Message const> const& message) override {
        if (m_route == Route::Handlers) {
            m_current = message;
            Actor::receive(message);
            m_current.reset();
        } else {
            bounce(message);
        }
    }
    using Actor::receive;
    void receive(const TestProtobuf&) override { bounce(std::move(m_current)); }

private:
    void bounce(MessagePtr message) {
        if (m_countdown) {
            // The pinging side: one round trip done.
            m_countdown->hit();
            if (m_remaining->fetch_sub(1, std::memory_order_relaxed) <= 1) return;
        }
        tell(sender(), m_build == Build::Shared ? std::move(message) : payload(), self());
    }

    Countdown* m_countdown;
    std::atomic<int64_t>* m_remaining;
    Build m_build;
    Route m_route;
    MessagePtr m_current;
};

class KestoPingPong {
public:
    KestoPingPong(Build build, Route route) {
        ensureSystem();
        DispatcherPtr single = makeDispatcher(1, "pingpong");
        m_ping = spawnDetached(Props([this, build, route] {
                                   return static_cast<Actor*>(new Bouncer(&m_countdown, &m_remaining, build, route));
                               }),
                               "Ping", single);
        m_pong = spawnDetached(
            Props([build, route] { return static_cast<Actor*>(new Bouncer(nullptr, nullptr, build, route)); }), "Pong",
            single);
    }
    ~KestoPingPong() {
        stopAndAwait(m_ping);
        stopAndAwait(m_pong);
    }

    double run(int64_t trips) {
        m_countdown.arm(trips);
        m_remaining.store(trips);
        auto start = Clock::now();
        m_pong->tell(m_ping, payload());
        m_countdown.wait();
        return secondsSince(start);
    }

private:
    Countdown m_countdown;
    std::atomic<int64_t> m_remaining{0};
    ActorRef m_ping;
    ActorRef m_pong;
};

// `pairs` pairs of actors on the "default" pool bounce a message each, so
// that many cells are queued and run one message at a time, as with many
// requests in flight; run() returns when every pair made `tripsPerPair`
// round trips.
class KestoManyPairs {
public:
    explicit KestoManyPairs(int pairs) : m_remaining(static_cast<size_t>(pairs)) {
        ensureSystem();
        for (int p = 0; p < pairs; ++p) {
            std::atomic<int64_t>* remaining = &m_remaining[static_cast<size_t>(p)];
            m_pings.push_back(spawnDetached(Props([this, remaining] {
                                                return static_cast<Actor*>(
                                                    new Bouncer(&m_countdown, remaining, Build::Shared, Route::Raw));
                                            }),
                                            "Ping", defaultDispatcher()));
            m_pongs.push_back(spawnDetached(Props([] {
                                                return static_cast<Actor*>(
                                                    new Bouncer(nullptr, nullptr, Build::Shared, Route::Raw));
                                            }),
                                            "Pong", defaultDispatcher()));
        }
        m_message = payload();
    }
    ~KestoManyPairs() {
        for (const ActorRef& ref : m_pings) stopAndAwait(ref);
        for (const ActorRef& ref : m_pongs) stopAndAwait(ref);
    }

    double run(int64_t tripsPerPair) {
        m_countdown.arm(tripsPerPair * static_cast<int64_t>(m_pings.size()));
        for (std::atomic<int64_t>& remaining : m_remaining) remaining.store(tripsPerPair);
        auto start = Clock::now();
        for (size_t p = 0; p < m_pings.size(); ++p) m_pongs[p]->tell(m_pings[p], m_message);
        m_countdown.wait();
        return secondsSince(start);
    }

private:
    Countdown m_countdown;
    std::vector<std::atomic<int64_t>> m_remaining;
    std::vector<ActorRef> m_pings;
    std::vector<ActorRef> m_pongs;
    MessagePtr m_message;
};

// A parent creates `batch` children, watches and stops each; run() returns
// when every TERMINATED arrived.
class Churner : public Actor {
public:
    Churner(Countdown* countdown, int64_t batch) : m_countdown(countdown), m_batch(batch) {}
    using Actor::receive;
    void receive(std::shared_ptr<Message const> const& message) override {
        if (message == TERMINATED) {
            m_countdown->hit();
            return;
        }
        for (int64_t i = 0; i < m_batch; ++i) {
            ActorRef child = watch(actorOf(Props::props<QuietRoot>(), "Child"));
            tell(child, POISON_PILL, self());
        }
    }

private:
    Countdown* m_countdown;
    int64_t m_batch;
};

class KestoChurn {
public:
    explicit KestoChurn(int64_t batch) : m_batch(batch) {
        ensureSystem();
        m_parent = spawnDetached(
            Props([this, batch] { return static_cast<Actor*>(new Churner(&m_countdown, batch)); }), "Churner",
            defaultDispatcher());
        m_baseline = ActorCell::cellCount();
    }
    ~KestoChurn() { stopAndAwait(m_parent); }

    double run() {
        m_countdown.arm(m_batch);
        auto start = Clock::now();
        m_parent->tell(ActorRef(), payload());
        m_countdown.wait();
        return secondsSince(start);
    }
    // Cells die when their last reference goes, just after TERMINATED.
    bool backToBaseline() { return ActorCell::waitForCellCount(m_baseline, std::chrono::seconds(30)); }

private:
    int64_t m_batch;
    Countdown m_countdown;
    ActorRef m_parent;
    size_t m_baseline = 0;
};

// Tells `count` newly built messages to an actor held busy by the first of
// them; reports the seconds the telling took and the heap each queued message
// held, then lets the actor drain its mailbox.
struct QueuedMemory {
    double enqueueSeconds = 0;
    double bytesPerMessage = 0;
};

inline QueuedMemory kestoQueuedMemory(int64_t count) {
    ensureSystem();
    Countdown countdown;
    Gate gate;
    ActorRef actor = spawnDetached(
        Props([&] { return static_cast<Actor*>(new Counter(&countdown, Route::Raw, &gate)); }), "Queue",
        defaultDispatcher());
    countdown.arm(count + 1);
    actor->tell(ActorRef(), payload());
    // Free blocks that runs keep for the next burst are heap, but hold no
    // message: taking one for a message counts as growth.
    auto messagesHeap = [] { return heapInUse() - static_cast<int64_t>(idleMessageRunBytes()); };
    int64_t before = messagesHeap();
    auto start = Clock::now();
    for (int64_t i = 0; i < count; ++i) actor->tell(ActorRef(), payload());
    QueuedMemory result;
    result.enqueueSeconds = secondsSince(start);
    result.bytesPerMessage = static_cast<double>(messagesHeap() - before) / static_cast<double>(count);
    gate.open();
    countdown.wait();
    stopAndAwait(actor);
    return result;
}

}  // namespace kestobench
