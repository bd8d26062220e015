// The cloud link through the cloud WebSocket actor to the test cloud on
// loopback: small replies batched per send period (throughput and the
// latency batching adds), the replay of kept frames after a reconnection,
// and the receiver's decoding of large cloud frames.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/CloudLinkProps.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/core/ActorProps.h"
#include "agentlib/generated_protobuf/Codec.h"
#include "agentlib/net/NetworkSecurity.h"
#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/CloudSim.h"
#include "../net/session_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// A reply of about 200 bytes carrying its creation time; `atOnce` makes it
// a TCP `received` event (sent without waiting for the period).
MessagePtr reply(bool atOnce) {
    auto message = newMessage(7);
    message->ctx.mutable_gate_session()->set_id(7);
    std::string text = std::to_string(nowNs()) + ":" + std::string(180, 'r');
    if (atOnce) {
        message->protocol.mutable_v1()->mutable_tcp_event()->set_received(text);
    } else {
        message->protocol.mutable_v1()->mutable_gate()->mutable_log_message()->set_message(text);
    }
    return message;
}

int64_t stampOf(const Message& m) {
    const std::string& text = m.v1().has_tcp_event() ? m.v1().tcp_event().received() : m.v1().gate().log_message().message();
    return std::stoll(text.substr(0, text.find(':')));
}

// Plays the agent: relays what the benchmark tells it, confirms with PURGE,
// answers associate with REPLAY, counts cloud messages.
class BenchAgent : public Actor {
public:
    using Actor::receive;
    BenchAgent(std::string url, std::shared_ptr<Association> association, Tally* connected, Tally* received)
        : m_url(std::move(url)), m_association(std::move(association)), m_connected(connected), m_received(received) {}

    void preStart() override {
        m_link = actorOf(ActorProps::webSocket(m_url, "bench-secret", "", "", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                               m_association),
                         "WebSocket");
    }

    void receive(std::shared_ptr<Message const> message) override {
        if (message->id == Message::kSystemId) return;
        if (sender() != m_link) {
            tell(m_link, message, self());
            return;
        }
        const AgentMsg& v1 = message->v1();
        if (v1.internal().has_agent() && v1.internal().agent().op() == AgentProtobuf::CONNECTED) {
            m_connected->add(0);
        } else if (v1.gate().has_cloud_sequence()) {
            m_association->m_receivedCloudToPremise = v1.gate().cloud_sequence().sequence();
            m_association->m_receivedPremiseToCloud = v1.gate().cloud_sequence().received();
            control(WebSocketControl::PURGE, v1.gate().cloud_sequence().received());
        } else if (v1.gate().has_associate()) {
            control(WebSocketControl::REPLAY, v1.gate().associate().sequence());
        } else {
            m_received->add(1);
        }
    }

private:
    void control(WebSocketControl::Op op, int64_t seq) {
        auto m = newMessage(Message::kInternalId);
        WebSocketControl* c = m->protocol.mutable_v1()->mutable_internal()->mutable_websocket_control();
        c->set_op(op);
        c->set_seq(seq);
        tell(m_link, m, self());
    }

    std::string m_url;
    std::shared_ptr<Association> m_association;
    Tally* m_connected;
    Tally* m_received;
    ActorRef m_link;
};

struct BenchCloudLink {
    explicit BenchCloudLink(bool associate, std::shared_ptr<Association> kept = std::make_shared<Association>())
        : association(std::move(kept)) {
        std::signal(SIGPIPE, SIG_IGN);
        initNetworkSecurity();
        registerCloudLinkProps();
        setInterfaceSource([] {
            HostInterface eth;
            eth.name = "eth0";
            eth.addresses.push_back({Poco::Net::IPAddress("10.1.1.1"), Poco::Net::IPAddress("255.255.255.0")});
            return std::vector<HostInterface>{eth};
        });
        system.set("proxy-type", "");
        system.set("min-backoff-skew", "0");
        system.set("max-backoff-skew", "0");
        system.set("agent-type", "Bench");
        // The identity headers carry the version; without it the link
        // throws before its first connection attempt.
        system.set("build-version", "9.8.7654");
        system.set("WebSocket.send-period", "250");
        system.start();
        sim.setTokenCheck(false);
        sim.setAssociateOnConnect(associate);
        agent = Actor::actorOf(Props([this]() -> Actor* {
                                   return new BenchAgent(sim.baseUrl(), association, &connected, &received);
                               }),
                               rootActor(), "MainAgent_bench", defaultDispatcher());
    }
    ~BenchCloudLink() {
        setInterfaceSource(nullptr);
        ActorProps::resetToPlaceholders();
    }

    void waitConnected() {
        connected.waitUntil([](Tally& t) { return t.messages > 0; }, std::chrono::seconds(30));
    }

    SessionBenchSystem system;
    std::shared_ptr<Association> association;
    cloudsim::CloudSim sim;
    Tally connected;
    Tally received;
    ActorRef agent;
};

size_t messagesIn(const cloudsim::CloudLinkLedger& ledger) {
    size_t n = 0;
    for (const auto& frame : ledger.accepted) n += frame.messages.size();
    return n;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Replies told as fast as the agent takes them, 250 ms send period; the
// latency is creation to arrival at the test cloud.
void BM_CloudLinkSmallReplies(benchmark::State& state) {
    const bool atOnce = state.range(0) != 0;
    const int64_t perIteration = atOnce ? 20000 : 200000;
    BenchCloudLink link(false);
    link.waitConnected();
    std::vector<double> latencyMs;
    size_t counted = 0;
    for (auto _ : state) {
        const size_t target = counted + static_cast<size_t>(perIteration);
        for (int64_t i = 0; i < perIteration; ++i) link.agent->tell(ActorRef(), reply(atOnce));
        link.sim.waitForLedger([target](const cloudsim::CloudLinkLedger& l) { return messagesIn(l) >= target; },
                               std::chrono::minutes(5));
        counted = target;
    }
    for (const auto& frame : link.sim.ledger().accepted) {
        for (const MessagePtr& m : frame.messages) {
            latencyMs.push_back(
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(frame.arrived.time_since_epoch()).count() -
                                    stampOf(*m)) / 1e6);
        }
    }
    state.SetItemsProcessed(state.iterations() * perIteration);
    state.counters["p50_ms"] = percentile(latencyMs, 0.50);
    state.counters["p99_ms"] = percentile(latencyMs, 0.99);
    state.counters["frames"] = static_cast<double>(link.sim.ledger().accepted.size());
    link.agent.reset();
}
BENCHMARK(BM_CloudLinkSmallReplies)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 50 MB of kept frames written again after a reconnection to the same association.
void BM_CloudLinkReplay50MB(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto association = std::make_shared<Association>();
        const std::string filler(100000, 'k');
        for (int i = 0; i < 500; ++i) {
            SentBatch batch;
            batch.sequence = association->nextSequence();
            auto premise = cloudsim::gateRecord([&](GateMsg& g) {
                g.mutable_premise_sequence()->set_sequence(batch.sequence);
                g.mutable_premise_sequence()->set_received(-1);
            });
            auto data = newMessage(7);
            // Incompressible enough: gzip keeps the frame near its size.
            std::string bytes = filler;
            for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 2654435761u + static_cast<size_t>(i)) >> 13);
            data->protocol.mutable_v1()->mutable_tcp_event()->set_received(bytes);
            writeV1Frame(premise, std::vector<MessagePtr>{data}, batch.frame);
            association->append(std::move(batch));
        }
        BenchCloudLink link(true, association);
        link.waitConnected();
        const auto start = Clock::now();
        state.ResumeTiming();
        link.sim.waitForLedger([](const cloudsim::CloudLinkLedger& l) { return l.accepted.size() >= 500; },
                               std::chrono::minutes(5));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["MB"] = static_cast<double>(association->maxUnackBytes()) / 1e6;
        link.agent.reset();
    }
}
BENCHMARK(BM_CloudLinkReplay50MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Cloud frames of one v1 block of 1,000 records each, decoded by the
// receiver and handed to the agent.
void BM_CloudLinkReceiveLargeFrames(benchmark::State& state) {
    BenchCloudLink link(false);
    link.waitConnected();
    std::vector<MessagePtr> records;
    for (int i = 0; i < 1000; ++i) records.push_back(reply(false));
    const std::string block = cloudsim::encodeCloudRecords(records);
    int64_t frames = 0;
    for (auto _ : state) {
        const int64_t target = (frames + 20) * 1000;
        for (int i = 0; i < 20; ++i) link.sim.sendBlocks(0, {block});
        frames += 20;
        link.received.waitUntil([target](Tally& t) { return t.messages >= target; }, std::chrono::minutes(5));
    }
    state.SetItemsProcessed(frames * 1000);
    state.SetBytesProcessed(frames * static_cast<int64_t>(block.size()));
    link.agent.reset();
}
BENCHMARK(BM_CloudLinkReceiveLargeFrames)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
