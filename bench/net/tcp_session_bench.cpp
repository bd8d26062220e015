// Loopback TCP throughput into a TCP connection actor with acknowledgement
// windows of 1, 4 and 16, against a direct socket-to-socket copy.

#include <benchmark/benchmark.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <string>
#include <thread>

#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/TcpConnectSession.h"
#include "session_bench_support.h"
#include "../support/BenchSmoke.h"

namespace {

constexpr int64_t kTransfer = 64 * 1024 * 1024;

// Writes `total` bytes into `socket`.
void pump(Poco::Net::StreamSocket& socket, int64_t total) {
    std::string block(256 * 1024, 'k');
    int64_t sent = 0;
    while (sent < total) {
        int n = socket.sendBytes(block.data(), static_cast<int>(std::min<int64_t>(block.size(), total - sent)));
        if (n <= 0) break;
        sent += n;
    }
}

void BM_TcpDirectCopy(benchmark::State& state) {
    Poco::Net::ServerSocket listener;
    listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    listener.listen(64);
    Poco::Net::StreamSocket writer(listener.address());
    Poco::Net::StreamSocket reader = listener.acceptConnection();
    std::string buffer(65536, '\0');
    for (auto _ : state) {
        std::thread sender([&] { pump(writer, kTransfer); });
        int64_t got = 0;
        while (got < kTransfer) got += reader.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
        sender.join();
    }
    state.SetBytesProcessed(state.iterations() * kTransfer);
}
BENCHMARK(BM_TcpDirectCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(fullOrSmoke(5, 1));

// The handler: counts received bytes and drops each chunk at once, which
// acknowledges it.
class CountingHandler : public Actor {
public:
    using Actor::receive;
    explicit CountingHandler(Tally* tally) : m_tally(tally) {}
    void receive(int, const TcpEvent& event) override {
        if (event.has_received()) m_tally->add(static_cast<int64_t>(event.received().size()));
    }
    void receive(const AgentProtobuf&) override {}

private:
    Tally* m_tally;
};

void BM_TcpThroughConnectionActor(benchmark::State& state) {
    SessionBenchSystem system;
    system.set("TcpConnection.window-size", std::to_string(state.range(0)));
    system.start();
    Tally tally;
    ActorRef handler = Actor::actorOf(Props([&tally]() -> Actor* { return new CountingHandler(&tally); }),
                                      rootActor(), "Agent", defaultDispatcher());
    Poco::Net::ServerSocket listener;
    listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    listener.listen(64);
    ActorRef session = Actor::actorOf(TcpConnectSession<Poco::Net::StreamSocket>::props(handler, 1), rootActor(),
                                      "TcpConnectSession1", defaultDispatcher());
    auto create = newMessage(-1);
    auto* connect = create->protocol.mutable_v1()->mutable_tcp_proxy_control()->mutable_create_connect_session();
    connect->set_create_for(1);
    *connect->mutable_connect()->mutable_remote_address() = fromSocketAddress(listener.address());
    connect->mutable_connect()->set_pull_mode(false);
    session->tell(handler, create);
    Poco::Net::StreamSocket peer = listener.acceptConnection();
    auto reg = newMessage(1);
    reg->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_keep_open_on_peer_closed(false);
    reg->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_use_resume_writing(false);
    session->tell(handler, reg);

    for (auto _ : state) {
        int64_t target;
        {
            std::lock_guard<std::mutex> guard(tally.lock);
            target = tally.bytes + kTransfer;
        }
        std::thread sender([&] { pump(peer, kTransfer); });
        tally.waitUntil([target](Tally& t) { return t.bytes >= target; }, std::chrono::minutes(5));
        sender.join();
    }
    state.SetBytesProcessed(state.iterations() * kTransfer);
    state.counters["chunks"] = static_cast<double>(tally.messages);
    peer.close();
}
BENCHMARK(BM_TcpThroughConnectionActor)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(5, 1));

}  // namespace
