// The agent actor as the switch between the cloud link and 1,000 live
// sessions: the test cloud on loopback sends small records to the sessions
// (1,000 per frame, one per session) through the cloud WebSocket actor and
// the agent; each session answers at once, and the answers go back through
// the agent and the WebSocket actor to the test cloud, batched per send
// period. The cloud keeps a bounded number of records in flight.
//
// A session here stands for a connected UDP session whose device echoes
// at once: it takes `udp_connected_command.send` and answers
// `udp_connected_event.received` with the same bytes, without a socket, so
// that the figures are the agent's and the link's, not a device's.
//
// Sessions register only once the gate's `continue` has made the
// association: a new association stops every session with a positive id.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentlib/cloud/Agent.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/runtime_services/GlobalWorkers.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/net/SessionMessages.h"
#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateScript.h"
#include "cloud_link_bench_support.h"
#include "../support/BenchSmoke.h"

namespace {

const std::string kSecret = "bench-secret";
const std::string kAgentId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr int kSessions = 1000;
const std::string kPayload = "0123456789abcdef";

class EchoSession : public Actor {
public:
    using Actor::receive;
    EchoSession(ActorRef agent, int32_t id, std::atomic<int>* registered, std::atomic<int64_t>* delivered)
        : m_agent(std::move(agent)), m_id(id), m_registered(registered), m_delivered(delivered) {}

    void preStart() override {
        tell(m_agent, makeAddEndpointMessage(m_id), self());
        m_registered->fetch_add(1);
    }

    void receive(std::shared_ptr<Message const> const& message) override {
        if (message->id != m_id) return;
        m_delivered->fetch_add(1, std::memory_order_relaxed);
        auto reply = newMessage(m_id);
        reply->ctx.mutable_gate_session()->set_id(m_id);
        reply->protocol.mutable_v1()->mutable_udp_connected_event()->set_received(
            message->v1().udp_connected_command().send());
        tell(m_agent, reply, self());
    }

private:
    ActorRef m_agent;
    int32_t m_id;
    std::atomic<int>* m_registered;
    std::atomic<int64_t>* m_delivered;
};

// The agent itself, with the time spent in its handlers counted: the
// router (every session record both ways), the gate handler and the
// internal operations. The time includes what the handlers call, the tells
// to the sessions and the WebSocket actor among them.
std::atomic<int64_t> g_agentHandlerNs{0};

class TimedAgent : public Agent {
public:
    using Agent::Agent;
    using Agent::receive;

    void unhandled() override {
        const auto start = std::chrono::steady_clock::now();
        Agent::unhandled();
        count(start);
    }
    void receive(int id, const GateMsg& message) override {
        const auto start = std::chrono::steady_clock::now();
        Agent::receive(id, message);
        count(start);
    }
    void receive(const AgentProtobuf& message) override {
        const auto start = std::chrono::steady_clock::now();
        Agent::receive(message);
        count(start);
    }

private:
    static void count(std::chrono::steady_clock::time_point start) {
        g_agentHandlerNs.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
            std::memory_order_relaxed);
    }
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t recordsIn(const cloudsim::CloudLinkLedger& ledger) {
    size_t n = 0;
    for (const auto& frame : ledger.accepted) n += frame.messages.size();
    return n;
}

// The agent as the agent manager starts it, against the test cloud, with
// the gate's `continue` and 1,000 registered sessions.
struct BenchAgent {
    BenchAgent() {
        prepareCloudLinkBench(system);
        system.set("build-version", "1.0.0");
        system.start();
        sim.setSecret(kSecret);
        sim.setRecordFrames(false);
        cloudsim::GateScript gate;
        gate.enabled = true;
        gate.opening = cloudsim::GateOpening::Continue;
        sim.setGate(gate);
        agentIds->set("agent-id", kAgentId);
        auto domain = std::make_shared<DomainInfo>();
        domain->set_op(DomainInfo::ADD_DOMAIN);
        domain->set_domain("bench");
        domain->set_secret(kSecret);
        Storage* statusStorage = status.get();
        Storage* idStorage = agentIds.get();
        const std::string url = sim.baseUrl();
        agent = Actor::actorOf(Props([=]() -> Actor* {
                                   return new TimedAgent(GlobalWorkers(), domain, url, statusStorage, idStorage, false);
                               }),
                               rootActor(), "MainAgent_bench", defaultDispatcher());
    }
    ~BenchAgent() {
        setInterfaceSource(nullptr);
        ActorProps::resetToPlaceholders();
    }

    bool negotiated() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string state;
        while (std::chrono::steady_clock::now() < until) {
            if (status->tryGetString("connectionState", state) && state == "1") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Starts the sessions; their registrations reach the agent before any
    // record the cloud sends afterwards.
    void startSessions() {
        for (int id = 1; id <= kSessions; ++id) {
            sessions.push_back(Actor::actorOf(Props([this, id]() -> Actor* {
                                                  return new EchoSession(agent, id, &registered, &delivered);
                                              }),
                                              rootActor(), "Echo" + std::to_string(id), defaultDispatcher()));
        }
        while (registered.load() < kSessions) std::this_thread::yield();
    }

    // The agent and the sessions use these until the system has stopped.
    std::shared_ptr<StorageVolatile> status = std::make_shared<StorageVolatile>();
    std::shared_ptr<StorageVolatile> agentIds = std::make_shared<StorageVolatile>();
    std::atomic<int> registered{0};
    std::atomic<int64_t> delivered{0};
    SessionBenchSystem system;
    cloudsim::CloudSim sim;
    ActorRef agent;
    std::vector<ActorRef> sessions;
};

// One frame of one record per session.
std::string roundBlock() {
    std::vector<MessagePtr> records;
    for (int id = 1; id <= kSessions; ++id) {
        records.push_back(cloudsim::cloudRecord(id, [](AgentMsg& msg) {
            msg.mutable_udp_connected_command()->set_send(kPayload);
        }));
    }
    return cloudsim::encodeCloudRecords(records);
}

// `range(0)` records per iteration each way, `range(1)` records in flight.
void BM_AgentRoutesEchoSessions(benchmark::State& state) {
    const int64_t perIteration = state.range(0);
    const int64_t inFlight = state.range(1);
    BenchAgent bench;
    if (!bench.negotiated()) {
        state.SkipWithError("the agent did not negotiate its link");
        return;
    }
    const long link = bench.sim.liveCloudLink();
    bench.startSessions();
    const std::string block = roundBlock();
    // Warm-up: every session answers once.
    size_t answered = recordsIn(bench.sim.ledger());
    bench.sim.sendBlocks(static_cast<size_t>(link), {block});
    if (!bench.sim.waitForLedger(
            [&](const cloudsim::CloudLinkLedger& l) { return recordsIn(l) >= answered + kSessions; },
            std::chrono::seconds(30))) {
        state.SkipWithError("the sessions did not answer");
        return;
    }
    const int64_t frames = perIteration / kSessions;
    const int64_t handlerBefore = g_agentHandlerNs.load();
    const double cpuBefore = cpuSeconds();
    for (auto _ : state) {
        answered = recordsIn(bench.sim.ledger());
        for (int64_t sent = 0; sent < frames; ++sent) {
            const size_t allowed = answered + static_cast<size_t>(std::max<int64_t>(0, sent * kSessions - inFlight));
            bench.sim.waitForLedger([allowed](const cloudsim::CloudLinkLedger& l) { return recordsIn(l) >= allowed; },
                                    std::chrono::minutes(1));
            bench.sim.sendBlocks(static_cast<size_t>(link), {block});
        }
        const size_t target = answered + static_cast<size_t>(frames * kSessions);
        if (!bench.sim.waitForLedger([target](const cloudsim::CloudLinkLedger& l) { return recordsIn(l) >= target; },
                                     std::chrono::minutes(2))) {
            state.SkipWithError("answers missing");
            break;
        }
    }
    const double handlerSeconds = static_cast<double>(g_agentHandlerNs.load() - handlerBefore) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    state.SetItemsProcessed(state.iterations() * frames * kSessions);
    state.counters["agent_handler_s"] = handlerSeconds;
    state.counters["process_cpu_s"] = cpu;
    state.counters["agent_share"] = cpu > 0 ? handlerSeconds / cpu : 0;
    state.counters["delivered"] = static_cast<double>(bench.delivered.load());
    state.counters["frames_to_cloud"] = static_cast<double>(bench.sim.ledger().accepted.size());
    bench.sessions.clear();
    bench.agent.reset();
}
BENCHMARK(BM_AgentRoutesEchoSessions)
    ->Args({200000, 100000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(3, 1));

} // namespace
