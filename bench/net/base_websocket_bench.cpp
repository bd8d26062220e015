// Small frames through the generic WebSocket actor to and from the test
// cloud on loopback: the owner writes and the actor sends (each write
// acknowledged once sent), and the server's frames reach the owner through
// the receiver's window.

#include <benchmark/benchmark.h>

#include <csignal>
#include <string>
#include <vector>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/NetworkSecurity.h"
#include "cloudsim/lib/CloudSim.h"
#include "session_bench_support.h"
#include "../support/BenchSmoke.h"

namespace {

constexpr int kFrameBytes = 100;
constexpr int64_t kFramesPerIteration = 100000;

// The owner: creates the actor, registers once connected, then on each
// "go" writes kFramesPerIteration frames with at most `window` unacknowledged,
// and counts the server's frames (released at once).
class BenchOwner : public Actor {
public:
    using Actor::receive;
    BenchOwner(std::string url, int window, Tally* connected, Tally* acked, Tally* received)
        : m_url(std::move(url)), m_window(window), m_connected(connected), m_acked(acked), m_received(received),
          m_payload(kFrameBytes, 'w') {}

    void preStart() override {
        HttpRequest description;
        description.set_method(HttpRequest::METHOD_GET);
        description.set_uri(m_url);
        description.set_protocol(HTTP_1_1);
        m_webSocket = actorOf(ActorProps::baseWebSocket(description, "", "", 3600000, 3600, false, false, "Bench"),
                              "WebSocket_Bench");
    }

    void receive(int, const TcpEvent& event) override {
        if (event.has_connected()) {
            auto reg = newMessage(Message::kInternalId);
            reg->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_keep_open_on_peer_closed(false);
            reg->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_use_resume_writing(false);
            tell(m_webSocket, reg, self());
            m_connected->add(0);
        } else if (event.has_received()) {
            m_received->add(static_cast<int64_t>(event.received().size()));
        }
    }

    void receive(const TestProtobuf&) override {
        m_toSend += kFramesPerIteration;
        while (m_outstanding < m_window && m_toSend > 0) writeOne();
    }

    void receiveSingleton(std::shared_ptr<Message const> const& message) override {
        if (message != Message::Ack) return;
        --m_outstanding;
        m_acked->add(kFrameBytes);
        if (m_toSend > 0) writeOne();
    }

private:
    void writeOne() {
        auto write = newMessage(Message::kInternalId);
        write->protocol.mutable_v1()->mutable_tcp_command()->set_write(m_payload);
        write->ackTo = self();
        tell(m_webSocket, write, self());
        ++m_outstanding;
        --m_toSend;
    }

    std::string m_url;
    int m_window;
    Tally* m_connected;
    Tally* m_acked;
    Tally* m_received;
    std::string m_payload;
    ActorRef m_webSocket;
    int64_t m_toSend = 0;
    int m_outstanding = 0;
};

struct BenchLink {
    explicit BenchLink(int writeWindow, const std::string& readWindow = "5") {
        std::signal(SIGPIPE, SIG_IGN);
        initNetworkSecurity();
        registerBaseWebSocketProps();
        system.set("proxy-type", "");
        system.set("BaseWebSocket.window-size", readWindow);
        system.start();
        sim.setTokenCheck(false);
        sim.setEcho(false);
        sim.setRecordFrames(false);
        sim.setGreeting({});
        owner = Actor::actorOf(Props([this, writeWindow]() -> Actor* {
                                   return new BenchOwner(sim.baseUrl() + "/bench", writeWindow, &connected, &acked,
                                                         &received);
                               }),
                               rootActor(), "Owner", defaultDispatcher());
        connected.waitUntil([](Tally& t) { return t.messages > 0; }, std::chrono::seconds(30));
    }

    SessionBenchSystem system;
    cloudsim::CloudSim sim;
    Tally connected;
    Tally acked;
    Tally received;
    ActorRef owner;
};

void BM_WebSocketSendSmallFrames(benchmark::State& state) {
    BenchLink link(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int64_t target;
        {
            std::lock_guard<std::mutex> guard(link.acked.lock);
            target = link.acked.messages + kFramesPerIteration;
        }
        auto go = newMessage(Message::kInternalId);
        go->protocol.mutable_v1()->mutable_internal()->mutable_test()->set_op(TestProtobuf_Op_TEST_VALUE);
        link.owner->tell(ActorRef(), go);
        link.acked.waitUntil([target](Tally& t) { return t.messages >= target; }, std::chrono::minutes(5));
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerIteration);
    state.SetBytesProcessed(state.iterations() * kFramesPerIteration * kFrameBytes);
    link.owner.reset();
}
BENCHMARK(BM_WebSocketSendSmallFrames)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(3, 1));

void BM_WebSocketReceiveSmallFrames(benchmark::State& state) {
    BenchLink link(1, std::to_string(state.range(0)));
    // One write of 1,000 frames at a time, as a busy server's TLS records carry them.
    std::vector<std::string> burst(1000, std::string(kFrameBytes, 'r'));
    for (auto _ : state) {
        int64_t target;
        {
            std::lock_guard<std::mutex> guard(link.received.lock);
            target = link.received.messages + kFramesPerIteration;
        }
        for (int64_t sent = 0; sent < kFramesPerIteration; sent += static_cast<int64_t>(burst.size())) {
            link.sim.sendBurst(0, burst);
        }
        link.received.waitUntil([target](Tally& t) { return t.messages >= target; }, std::chrono::minutes(5));
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerIteration);
    state.SetBytesProcessed(state.iterations() * kFramesPerIteration * kFrameBytes);
    link.owner.reset();
}
BENCHMARK(BM_WebSocketReceiveSmallFrames)
    ->Arg(5)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(3, 1));

}  // namespace
