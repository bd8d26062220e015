// ask round trips: one asker actor keeps a window of asks in flight to an
// echo actor and counts the replies; and the resident memory after a million
// asks with the default two-minute timeout, which must not keep anything
// once the replies are in.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "actor_bench_support.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/DeadlineTable.h"
#include "agentlib/actor/Future.h"

namespace {

class Echo : public Actor {
public:
    using Actor::receive;
    void receive(std::shared_ptr<Message const> const& message) override { tell(sender(), message); }
};

struct Run {
    std::mutex lock;
    std::condition_variable done;
    int64_t total = 0;
    int64_t replies = 0;
    bool finished = false;
};

// On "start" keeps `window` asks in flight until `total` replies came.
class Asker : public Actor {
public:
    Asker(ActorRef echo, std::shared_ptr<Run> run, int window)
        : m_echo(std::move(echo)), m_run(std::move(run)), m_window(window) {}

    using Actor::receive;
    void receive(std::shared_ptr<Message const> const& message) override {
        if (message == m_start) {
            m_sent = 0;
            m_received = 0;
            for (int i = 0; i < m_window && m_sent < m_run->total; ++i) askOnce();
            return;
        }
        // A reply piped back by the future.
        ++m_received;
        if (m_received == m_run->total) {
            std::lock_guard<std::mutex> guard(m_run->lock);
            m_run->finished = true;
            m_run->done.notify_all();
        } else if (m_sent < m_run->total) {
            askOnce();
        }
    }

    static MessagePtr startMessage() { return m_start; }

private:
    void askOnce() {
        ++m_sent;
        ask(m_echo, m_payload, 120000)->pipeTo(self());
    }

    static inline const MessagePtr m_start = std::make_shared<SingletonMessage>("start");
    ActorRef m_echo;
    std::shared_ptr<Run> m_run;
    int m_window;
    int64_t m_sent = 0;
    int64_t m_received = 0;
    MessagePtr m_payload = payload();
};

void runAsks(const ActorRef& asker, const std::shared_ptr<Run>& run, int64_t total) {
    {
        std::lock_guard<std::mutex> guard(run->lock);
        run->total = total;
        run->finished = false;
    }
    asker->tell(ActorRef(), Asker::startMessage());
    std::unique_lock<std::mutex> lock(run->lock);
    run->done.wait(lock, [&] { return run->finished; });
}

void BM_AskRoundTrip(benchmark::State& state) {
    ensureSystem();
    const int window = static_cast<int>(state.range(0));
    const int64_t batch = 10000;
    DispatcherPtr dispatcher = defaultDispatcher();
    ActorRef echo = Actor::detachedActorOf(Props::props<Echo>(), "Echo", dispatcher);
    auto run = std::make_shared<Run>();
    ActorRef asker = Actor::detachedActorOf(Props([echo, run, window]() -> Actor* { return new Asker(echo, run, window); }),
                                            "Asker", dispatcher);
    for (auto _ : state) runAsks(asker, run, batch);
    state.SetItemsProcessed(state.iterations() * batch);
    asker->tell(ActorRef(), Actor::POISON_PILL);
    echo->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(asker);
    ActorCell::awaitTermination(echo);
}
BENCHMARK(BM_AskRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// A million asks; the counters give the resident growth over the run and
// the timeouts still waiting at its end.
void BM_AskMemory(benchmark::State& state) {
    ensureSystem();
    DispatcherPtr dispatcher = defaultDispatcher();
    ActorRef echo = Actor::detachedActorOf(Props::props<Echo>(), "Echo", dispatcher);
    auto run = std::make_shared<Run>();
    ActorRef asker = Actor::detachedActorOf(Props([echo, run]() -> Actor* { return new Asker(echo, run, 64); }),
                                            "Asker", dispatcher);
    const size_t cells = ActorCell::cellCount();
    runAsks(asker, run, 100000);  // warm-up: allocator pools, thread start-up
    ActorCell::waitForCellCount(cells, std::chrono::seconds(30));
    long before = rssKb();
    for (auto _ : state) runAsks(asker, run, 1000000);
    // The last workers die just after their replies.
    ActorCell::waitForCellCount(cells, std::chrono::seconds(30));
    long after = rssKb();
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["rss_growth_kb"] = static_cast<double>(after - before);
    state.counters["timeouts_waiting"] = static_cast<double>(DeadlineTable::instance().size());
    state.counters["live_messages"] = static_cast<double>(Message::liveCount());
    state.SetItemsProcessed(state.iterations() * 1000000);
    asker->tell(ActorRef(), Actor::POISON_PILL);
    echo->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(asker);
    ActorCell::awaitTermination(echo);
}
BENCHMARK(BM_AskMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
