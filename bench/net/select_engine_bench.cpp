// Readiness engine and select actor costs: one wait with many idle sockets
// and one ready, the wake-up latency, and readiness replies through the
// select actor while many other requests stay pending.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>

#include <Poco/Net/DatagramSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelectEngine.h"
#include "agentlib/net/Selecter.h"
#include "../support/BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using Socket = std::shared_ptr<Poco::Net::DatagramSocket>;

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Without SO_REUSEADDR: with it, the kernel may give an ephemeral UDP port
// to two sockets at once, and a datagram sent to one then lands in the other
// (or in the sender itself), which left a benchmark waiting for ever.
Socket boundUdp() {
    return std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), false);
}

// A socket that is never readable needs no port: thousands of them in a few
// runs at once would take the whole ephemeral range.
Socket idleUdp() {
    return std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress::IPv4);
}

// A datagram that nobody reads keeps the socket readable. Checked, so that a
// lost datagram stops the run with a message instead of a wait without end.
void makeReadable(const Socket& socket) {
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    sender.sendTo("x", 1, socket->address());
    pollfd readable{pocoSockfd(*socket), POLLIN, 0};
    if (::poll(&readable, 1, 10'000) != 1) {
        std::fprintf(stderr, "the datagram to %s never arrived\n", socket->address().toString().c_str());
        std::exit(1);
    }
}

void percentiles(benchmark::State& state, std::vector<double>& samplesUs) {
    if (samplesUs.empty()) return;
    std::sort(samplesUs.begin(), samplesUs.end());
    state.counters["p50_us"] = samplesUs[samplesUs.size() / 2];
    state.counters["p99_us"] = samplesUs[samplesUs.size() * 99 / 100];
}

void BM_EngineWaitIdleSocketsOneReady(benchmark::State& state) {
    raiseDescriptorLimit();
    SelectEngine engine;
    std::vector<Socket> sockets;
    for (int64_t i = 0; i < state.range(0); ++i) {
        sockets.push_back(i == state.range(0) / 2 ? boundUdp() : idleUdp());
        engine.add(pocoSockfd(*sockets.back()), PollEngine::READ);
    }
    makeReadable(sockets[sockets.size() / 2]);
    for (auto _ : state) {
        auto ready = engine.wait(10'000'000);
        benchmark::DoNotOptimize(ready);
    }
}
BENCHMARK(BM_EngineWaitIdleSocketsOneReady)->Arg(16)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// From wakeup() on one thread to the return of wait() on another.
void BM_EngineWakeupLatency(benchmark::State& state) {
    SelectEngine engine;
    Socket idle = idleUdp();
    engine.add(pocoSockfd(*idle), PollEngine::READ);
    std::atomic<int64_t> returnedAt{0};
    std::atomic<int> returns{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop.load()) {
            engine.wait(10'000'000);
            returnedAt.store(Clock::now().time_since_epoch().count());
            returns.fetch_add(1);
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        int before = returns.load();
        int64_t sentAt = Clock::now().time_since_epoch().count();
        engine.wakeup();
        while (returns.load() == before) std::this_thread::yield();
        double us = static_cast<double>(returnedAt.load() - sentAt) / 1000.0;
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);
    }
    stop = true;
    engine.wakeup();
    waiter.join();
    percentiles(state, samples);
}
BENCHMARK(BM_EngineWakeupLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The select actor side: each requester re-arms READ on its own
// always-readable socket as soon as each reply arrives, while `idle` other
// requests stay pending.
struct ReplyLoop {
    std::mutex lock;
    std::condition_variable done;
    int64_t target = 0;
    int64_t replies = 0;
    std::vector<double> samplesUs;
    std::vector<Socket> idle;
};

class LoopRequester : public Actor {
public:
    using Actor::receive;
    LoopRequester(ReplyLoop* loop, bool registerIdle) : m_loop(loop), m_registerIdle(registerIdle) {
        m_ready = boundUdp();
        makeReadable(m_ready);
    }
    void preStart() override {
        if (m_registerIdle) {
            for (const Socket& socket : m_loop->idle) SelecterBase::select(socket, PollEngine::READ, -1);
        }
        ask();
    }
    // Told by the benchmark to start the next batch.
    void receive(std::shared_ptr<Message const> const& message) override {
        if (message == Actor::VoidIgnore) {
            if (!m_asking) ask();
            return;
        }
        Actor::receive(message);
    }
    void receive(const SelecterMessage& message) override {
        if (message.fd() != pocoSockfd(*m_ready)) return;
        m_asking = false;
        double us = std::chrono::duration<double, std::micro>(Clock::now() - m_askedAt).count();
        std::lock_guard<std::mutex> guard(m_loop->lock);
        m_loop->samplesUs.push_back(us);
        if (++m_loop->replies >= m_loop->target) {
            m_loop->done.notify_all();
            return;
        }
        ask();
    }

private:
    void ask() {
        m_asking = true;
        m_askedAt = Clock::now();
        SelecterBase::select(m_ready, PollEngine::READ, -1);
    }
    ReplyLoop* m_loop;
    bool m_registerIdle;
    bool m_asking = false;
    Socket m_ready;
    Clock::time_point m_askedAt;
};

class BenchRoot : public Actor {
public:
    void preStart() override { Selecter::installGlobal(); }
};

// Arguments: idle pending requests, requesters.
void BM_SelectActorReplies(benchmark::State& state) {
    raiseDescriptorLimit();
    setLogLevel(3);
    Config::global().reset();
    Config::global().addStorage(std::make_shared<StorageVolatile>());
    startActorSystem(Props::props<BenchRoot>());
    while (!g_selecter.load()) std::this_thread::yield();

    ReplyLoop loop;
    for (int64_t i = 0; i < state.range(0); ++i) loop.idle.push_back(idleUdp());
    loop.target = state.range(1);
    std::vector<ActorRef> requesters;
    for (int64_t i = 0; i < state.range(1); ++i) {
        bool first = i == 0;
        requesters.push_back(Actor::actorOf(Props([&loop, first]() -> Actor* { return new LoopRequester(&loop, first); }),
                                            rootActor(), "LoopRequester" + std::to_string(i), defaultDispatcher()));
    }
    {
        std::unique_lock<std::mutex> guard(loop.lock);
        loop.done.wait(guard, [&] { return loop.replies >= loop.target; });
    }
    const int64_t batch = 20'000;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(loop.lock);
            loop.target = loop.replies + batch;
            loop.samplesUs.clear();
        }
        for (const ActorRef& requester : requesters) requester->tell(ActorRef(), Actor::VoidIgnore);
        std::unique_lock<std::mutex> guard(loop.lock);
        loop.done.wait(guard, [&] { return loop.replies >= loop.target; });
    }
    state.SetItemsProcessed(state.iterations() * batch);
    {
        std::lock_guard<std::mutex> guard(loop.lock);
        percentiles(state, loop.samplesUs);
    }
    requesters.clear();
    Selecter::resetGlobal();
    shutdownActorSystem();
    awaitActorSystem();
}
BENCHMARK(BM_SelectActorReplies)
    ->Args({0, 1})
    ->Args({1000, 1})
    ->Args({1000, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(5, 1));

}  // namespace
