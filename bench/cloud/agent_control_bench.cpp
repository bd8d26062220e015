// Routed echo round trips through the agent-control channel: the test cloud
// keeps 1,000 echo requests in flight on a logged-in channel, the
// controller answers each through its transmit queue with the default
// flush interval (250 ms), and the cloud sends a new request per answer.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include "agentlib/cloud/CloudLinkProps.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/runtime_services/GlobalWorkers.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/NetworkSecurity.h"
#include "cloudsim/lib/CloudSim.h"
#include "../net/session_bench_support.h"
#include "../support/BenchSmoke.h"

namespace {

const std::string kSecret = "bench-secret";

// Starts the controller as the agent manager would and waits for its login.
struct BenchChannel {
    BenchChannel() {
        std::signal(SIGPIPE, SIG_IGN);
        initNetworkSecurity();
        registerCloudLinkProps();
        registerBaseWebSocketProps();
        ActorProps::snmpService = [](ActorRef) { return Props::props<Actor>(); };
        ActorProps::httpService = [] { return Props::props<Actor>(); };
        system.set("proxy-type", "");
        system.set("min-backoff-skew", "0");
        system.set("max-backoff-skew", "0");
        system.set("agent-id", "0f8fad5b-d9cb-469f-a165-70867728950e");
        system.set("build-version", "1.0.0");
        system.set("AgentControl.override-url", sim.baseUrl());
        system.start();
        sim.setSecret(kSecret);
        sim.setLogin({cloudsim::LoginFraming::RoutedV2, cloudsim::LoginOutcome::Verify, ""});
        sim.setRecordFrames(false);
        sim.setRecordRouted(false);
        ids->set("agent-id", "0f8fad5b-d9cb-469f-a165-70867728950e");
        auto domain = std::make_shared<DomainInfo>();
        domain->set_op(DomainInfo::ADD_DOMAIN);
        domain->set_domain("bench");
        domain->set_secret(kSecret);
        controller = Actor::actorOf(ActorProps::agentController(GlobalWorkers(), domain, ids.get()), rootActor(),
                                    "AgentController_bench", defaultDispatcher());
        sim.waitFor([](const std::vector<cloudsim::ConnectionRecord>& records) {
            return !records.empty() && records.back().login.resultSent == 1;
        }, std::chrono::seconds(30));
    }
    ~BenchChannel() { ActorProps::resetToPlaceholders(); }

    SessionBenchSystem system;
    cloudsim::CloudSim sim;
    std::shared_ptr<StorageVolatile> ids = std::make_shared<StorageVolatile>();
    ActorRef controller;
};

void BM_AgentControlEchoRoundTrips(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    const auto inFlight = static_cast<std::size_t>(state.range(1));
    BenchChannel channel;
    const std::size_t index = channel.sim.connectionCount() - 1;
    std::size_t wrong = 0;
    for (auto _ : state) {
        channel.sim.startEchoLoad(index, total, inFlight);
        const bool done = channel.sim.waitForAgentControl([](const cloudsim::AgentControlLedger& l) { return l.load.done(); },
                                                          std::chrono::minutes(5));
        if (!done) state.SkipWithError("the echo load did not finish");
        wrong += channel.sim.agentControl().load.wrong;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(total));
    state.counters["wrong"] = static_cast<double>(wrong);
    channel.controller.reset();
}
BENCHMARK(BM_AgentControlEchoRoundTrips)
    ->Args({200000, 1000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(3, 1));

} // namespace
