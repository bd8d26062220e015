// UDP ingest through a port listener and a bound session to a requester that
// releases each datagram at once, with windows of 1 and 16, at paced send
// rates. Each payload carries its sequence number, so "lost" counts the
// datagrams that never reached the requester and "duplicates" any delivered
// twice; "delivered_per_s" is measured from the first send to the last
// arrival of each iteration.

#include <benchmark/benchmark.h>

#include <Poco/Net/DatagramSocket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/UdpBoundSession.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "session_bench_support.h"
#include "../support/BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sequence numbers seen by the requester: loss and duplicates are counted
// per datagram, not inferred from totals.
struct SequenceTally {
    std::mutex lock;
    std::condition_variable changed;
    bool bound = false;
    std::vector<uint8_t> seen;
    int64_t unique = 0;
    int64_t duplicates = 0;
    Clock::time_point last;

    void add(uint64_t sequence) {
        std::lock_guard<std::mutex> guard(lock);
        if (sequence < seen.size()) {
            if (seen[sequence]) {
                ++duplicates;
            } else {
                seen[sequence] = 1;
                ++unique;
            }
        }
        last = Clock::now();
        changed.notify_all();
    }
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return pred(*this); });
    }
};

class CountingRequester : public Actor {
public:
    using Actor::receive;
    explicit CountingRequester(SequenceTally* tally) : m_tally(tally) {}
    void receive(int, const UdpEvent& event) override {
        if (event.has_received()) {
            const std::string& payload = event.received().payload();
            uint64_t sequence = UINT64_MAX;
            if (payload.size() >= sizeof(sequence)) std::memcpy(&sequence, payload.data(), sizeof(sequence));
            m_tally->add(sequence);
        } else if (event.has_bound()) {
            std::lock_guard<std::mutex> guard(m_tally->lock);
            m_tally->bound = true;
            m_tally->changed.notify_all();
        }
    }
    void receive(const AgentProtobuf&) override {}

private:
    SequenceTally* m_tally;
};

class NoSubnets : public Actor {};

// Arguments: window, datagrams per second offered.
void BM_UdpIngestThroughListener(benchmark::State& state) {
    SessionBenchSystem system;
    system.set("UdpBoundSession.window-size", std::to_string(state.range(0)));
    registerUdpSessionProps();
    system.start();
    SequenceTally tally;
    const int64_t rate = state.range(1);
    const int64_t count = rate / 2;  // half a second of traffic per iteration
    tally.seen.assign(static_cast<size_t>(count * state.max_iterations), 0);
    ActorRef requester = Actor::actorOf(Props([&tally]() -> Actor* { return new CountingRequester(&tally); }),
                                        rootActor(), "Collector", defaultDispatcher());
    ActorRef subnetMap = Actor::actorOf(Props::props<NoSubnets>(), rootActor(), "SubnetMap", defaultDispatcher());
    ActorRef manager = Actor::actorOf(UdpManager::props(subnetMap), rootActor(), "UdpManager", defaultDispatcher());
    int port;
    {
        Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        port = probe.address().port();
    }
    ActorRef session = Actor::actorOf(UdpBoundSession::props(requester, requester, 1, port, nullptr, manager),
                                      rootActor(), "UdpBoundSession", defaultDispatcher());
    auto create = newMessage(-2);
    auto* bind = create->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_bound_session();
    bind->set_create_for(1);
    *bind->mutable_bind()->mutable_local_address() =
        fromSocketAddress(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    session->tell(requester, create);
    tally.waitUntil([](SequenceTally& t) { return t.bound; }, std::chrono::seconds(10));

    std::string payload(200, 'd');
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(port));
    uint64_t next = 0;
    int64_t lost = 0;
    double sendSeconds = 0;
    double deliverSeconds = 0;
    for (auto _ : state) {
        const uint64_t first = next;
        int64_t uniqueBefore;
        {
            std::lock_guard<std::mutex> guard(tally.lock);
            uniqueBefore = tally.unique;
        }
        const auto begin = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            // Paced in bursts of 10 so the offered rate holds.
            if (i % 10 == 0) std::this_thread::sleep_until(begin + std::chrono::nanoseconds(i * 1'000'000'000 / rate));
            std::memcpy(payload.data(), &next, sizeof(next));
            ++next;
            sender.sendTo(payload.data(), static_cast<int>(payload.size()), target);
        }
        sendSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
        auto arrived = [&](SequenceTally& t) {
            int64_t n = 0;
            for (uint64_t s = first; s < next; ++s) n += t.seen[s];
            return n;
        };
        // Every datagram sent is either delivered or lost for good after this.
        tally.waitUntil([&](SequenceTally& t) { return t.unique - uniqueBefore == count; }, std::chrono::seconds(2));
        std::lock_guard<std::mutex> guard(tally.lock);
        lost += count - arrived(tally);
        deliverSeconds += std::chrono::duration<double>(tally.last - begin).count();
    }
    const double offered = static_cast<double>(state.iterations() * count);
    state.SetItemsProcessed(state.iterations() * count - lost);
    state.counters["offered_per_s"] = offered / sendSeconds;
    state.counters["delivered_per_s"] = (offered - static_cast<double>(lost)) / deliverSeconds;
    state.counters["lost"] = static_cast<double>(lost);
    std::lock_guard<std::mutex> guard(tally.lock);
    state.counters["duplicates"] = static_cast<double>(tally.duplicates);
}
BENCHMARK(BM_UdpIngestThroughListener)
    ->Args({2, 20'000})
    ->Args({4, 20'000})
    ->Args({1, 20'000})
    ->Args({16, 20'000})
    ->Args({16, 100'000})
    ->Args({16, 200'000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(4, 1));

}  // namespace
