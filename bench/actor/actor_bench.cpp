// Throughput of the actor runtime: telling, ping-pong, fan-in, child churn,
// and the memory of a receive timeout under message churn.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "actor_bench_support.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/SystemMessage.h"

namespace {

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

class Counter : public Actor {
public:
    explicit Counter(Countdown* countdown) : m_countdown(countdown) {}
    using Actor::receive;
    void receive(std::shared_ptr<Message const>) override { m_countdown->hit(); }

private:
    Countdown* m_countdown;
};

ActorRef spawn(const Props& props, const std::string& name, DispatcherPtr dispatcher) {
    return Actor::detachedActorOf(props, name, std::move(dispatcher));
}

// One producer thread tells pre-built messages to one actor.
void BM_OneProducerOneActor(benchmark::State& state) {
    ensureSystem();
    Countdown countdown;
    ActorRef actor = spawn(Props([&] { return static_cast<Actor*>(new Counter(&countdown)); }), "Counter",
                           defaultDispatcher());
    MessagePtr message = payload();
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        countdown.arm(batch);
        for (int64_t i = 0; i < batch; ++i) actor->tell(ActorRef(), message);
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    actor->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(actor);
}
BENCHMARK(BM_OneProducerOneActor)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Eight producer threads tell one actor; nothing may be lost.
void BM_EightProducersOneActor(benchmark::State& state) {
    ensureSystem();
    Countdown countdown;
    ActorRef actor = spawn(Props([&] { return static_cast<Actor*>(new Counter(&countdown)); }), "Counter",
                           defaultDispatcher());
    MessagePtr message = payload();
    const int64_t perThread = state.range(0);
    for (auto _ : state) {
        countdown.arm(8 * perThread);
        std::vector<std::thread> producers;
        for (int t = 0; t < 8; ++t) {
            producers.emplace_back([&] {
                for (int64_t i = 0; i < perThread; ++i) actor->tell(ActorRef(), message);
            });
        }
        for (std::thread& producer : producers) producer.join();
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * 8 * perThread);
    actor->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(actor);
}
BENCHMARK(BM_EightProducersOneActor)->Arg(125000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two actors on a one-thread dispatcher bounce one message.
class Bouncer : public Actor {
public:
    Bouncer(Countdown* countdown, std::atomic<int64_t>* remaining) : m_countdown(countdown), m_remaining(remaining) {}
    using Actor::receive;
    void receive(std::shared_ptr<Message const> message) override {
        if (m_countdown) {
            // The pinging side: one round trip done.
            m_countdown->hit();
            if (m_remaining->fetch_sub(1, std::memory_order_relaxed) <= 1) return;
        }
        tell(sender(), std::move(message), self());
    }

private:
    Countdown* m_countdown;
    std::atomic<int64_t>* m_remaining;
};

void BM_PingPongOneThread(benchmark::State& state) {
    ensureSystem();
    DispatcherPtr single = makeDispatcher(1, "pingpong");
    Countdown countdown;
    std::atomic<int64_t> remaining{0};
    ActorRef ping = spawn(Props([&] { return static_cast<Actor*>(new Bouncer(&countdown, &remaining)); }), "Ping",
                          single);
    ActorRef pong = spawn(Props([] { return static_cast<Actor*>(new Bouncer(nullptr, nullptr)); }), "Pong", single);
    MessagePtr message = payload();
    const int64_t trips = state.range(0);
    for (auto _ : state) {
        countdown.arm(trips);
        remaining.store(trips);
        pong->tell(ping, message);
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * trips);
    for (const ActorRef& ref : {ping, pong}) {
        ref->tell(ActorRef(), Actor::POISON_PILL);
        ActorCell::awaitTermination(ref);
    }
}
BENCHMARK(BM_PingPongOneThread)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A parent creates children, watches and stops them; each TERMINATED counts.
class Churner : public Actor {
public:
    Churner(Countdown* countdown, int64_t batch) : m_countdown(countdown), m_batch(batch) {}
    using Actor::receive;
    void receive(std::shared_ptr<Message const> message) override {
        if (message == TERMINATED) {
            m_countdown->hit();
            return;
        }
        for (int64_t i = 0; i < m_batch; ++i) {
            // Watched, so that its TERMINATED reaches this actor.
            ActorRef child = watch(actorOf(Props::props<QuietRoot>(), "Child"));
            tell(child, POISON_PILL, self());
        }
    }

private:
    Countdown* m_countdown;
    int64_t m_batch;
};

void BM_ChildCreateStop(benchmark::State& state) {
    ensureSystem();
    Countdown countdown;
    const int64_t batch = state.range(0);
    ActorRef parent = spawn(Props([&] { return static_cast<Actor*>(new Churner(&countdown, batch)); }), "Churner",
                            defaultDispatcher());
    size_t baseline = ActorCell::cellCount();
    MessagePtr go = payload();
    for (auto _ : state) {
        countdown.arm(batch);
        parent->tell(ActorRef(), go);
        countdown.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    bool back = ActorCell::waitForCellCount(baseline, std::chrono::seconds(30));
    state.counters["cells_back_to_baseline"] = back ? 1 : 0;
    parent->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(parent);
}
BENCHMARK(BM_ChildCreateStop)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One message at a time to an actor with a 600 s receive timeout: every
// message re-arms the timeout. Reports the growth of resident memory.
class Echo : public Actor {
public:
    using Actor::receive;
    void preStart() override { cell()->setReceiveTimeout(600000); }
    void receive(std::shared_ptr<Message const> message) override { tell(sender(), std::move(message), self()); }
};

void BM_ReceiveTimeoutChurnRss(benchmark::State& state) {
    ensureSystem();
    Countdown countdown;
    std::atomic<int64_t> remaining{0};
    ActorRef echo = spawn(Props::props<Echo>(), "Echo", defaultDispatcher());
    ActorRef driver = spawn(Props([&] { return static_cast<Actor*>(new Bouncer(&countdown, &remaining)); }),
                            "Driver", makeDispatcher(-1, "driver"));
    MessagePtr message = payload();
    const int64_t messages = state.range(0);
    long before = rssKb();
    size_t pendingBefore = ActorCell::timer()->pending();
    for (auto _ : state) {
        countdown.arm(messages);
        remaining.store(messages);
        echo->tell(driver, message);
        countdown.wait();
    }
    state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
    state.counters["timer_tasks_added"] = static_cast<double>(ActorCell::timer()->pending() - pendingBefore);
    state.SetItemsProcessed(state.iterations() * messages);
    for (const ActorRef& ref : {echo, driver}) {
        ref->tell(ActorRef(), Actor::POISON_PILL);
        ActorCell::awaitTermination(ref);
    }
}
BENCHMARK(BM_ReceiveTimeoutChurnRss)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
