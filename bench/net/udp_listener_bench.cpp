// UDP ingest through a port listener and a bound session to a requester that
// releases each datagram at once, with windows of 1 and 16, at paced send
// rates: delivered datagrams per second and datagrams lost.

#include <benchmark/benchmark.h>

#include <Poco/Net/DatagramSocket.h>

#include <chrono>
#include <string>
#include <thread>

#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/UdpBoundSession.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "session_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingRequester : public Actor {
public:
    using Actor::receive;
    explicit CountingRequester(Tally* tally) : m_tally(tally) {}
    void receive(int, const UdpEvent& event) override {
        if (event.has_received()) {
            m_tally->add(static_cast<int64_t>(event.received().payload().size()));
        } else if (event.has_bound()) {
            m_tally->add(0);
        }
    }
    void receive(const AgentProtobuf&) override {}

private:
    Tally* m_tally;
};

class NoSubnets : public Actor {};

// Arguments: window, datagrams per second offered.
void BM_UdpIngestThroughListener(benchmark::State& state) {
    SessionBenchSystem system;
    system.set("UdpBoundSession.window-size", std::to_string(state.range(0)));
    registerUdpSessionProps();
    system.start();
    Tally tally;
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
    tally.waitUntil([](Tally& t) { return t.messages >= 1; }, std::chrono::seconds(10));

    const int64_t rate = state.range(1);
    const int64_t count = rate / 2;  // half a second of traffic per iteration
    const std::string payload(200, 'd');
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(port));
    int64_t lost = 0;
    for (auto _ : state) {
        int64_t start;
        {
            std::lock_guard<std::mutex> guard(tally.lock);
            start = tally.messages;
        }
        const auto begin = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
            // Paced in bursts of 10 so the offered rate holds.
            if (i % 10 == 0) std::this_thread::sleep_until(begin + std::chrono::nanoseconds(i * 1'000'000'000 / rate));
            sender.sendTo(payload.data(), static_cast<int>(payload.size()), target);
        }
        tally.waitUntil([&](Tally& t) { return t.messages - start >= count; }, std::chrono::seconds(2));
        std::lock_guard<std::mutex> guard(tally.lock);
        lost += count - (tally.messages - start);
    }
    state.SetItemsProcessed(state.iterations() * count - lost);
    state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_UdpIngestThroughListener)
    ->Args({2, 20'000})
    ->Args({4, 20'000})
    ->Args({1, 20'000})
    ->Args({16, 20'000})
    ->Args({16, 100'000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

}  // namespace
