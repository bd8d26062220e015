#pragma once
// What the flow ingest benchmarks share: a paced sender, the kernel's view
// of a UDP socket (/proc/net/udp), a count awaited until it stops moving,
// and the collector rig: the real UDP service, bound session and flow
// collector, its one device approved and unlimited, feeding either a
// forwarder queue that counts FlowRaw records and the packets their NetFlow
// v5 records stand for, or the real new-cluster forwarder, which batches,
// gzips and sends them over TLS to the test cloud as the cluster, where its
// FlowRaw records are counted. The rig's actors run on the agent's pools
// (../support/IngestPools.h).

#include <Poco/Net/DatagramSocket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/net/FrameDecoding.h"
#include "../net/session_bench_support.h"
#include "../support/BenchCluster.h"
#include "../support/IngestPools.h"
#include "../support/Shortfall.h"
#include "sflow_datagrams.h"
#include "agentlib/flow/FlowdexCollector.h"
#include "agentlib/flow/FlowdexForwarder.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/UdpService.h"

namespace flowbench {

using Clock = std::chrono::steady_clock;

inline int freeUdpPort() {
    Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    return probe.address().port();
}

// Bytes queued and datagrams dropped on the UDP socket bound to `port`, on
// any local address (the collector binds 0.0.0.0); {-1, -1} while none is.
inline std::pair<long, long> socketState(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> c;
        for (std::string s; f >> s;) c.push_back(s);
        if (c.size() < 13 || c[1].size() < 5 || c[1].compare(c[1].size() - 5, 5, suffix) != 0) continue;
        return {std::stol(c[4].substr(c[4].find(':') + 1), nullptr, 16), std::stol(c.back())};
    }
    return {-1, -1};
}

// Offers `rate` datagrams a second for `seconds` to 127.0.0.1:port; returns
// how many.
inline int64_t offer(Poco::Net::DatagramSocket& sender, int port, int64_t rate, const std::string& d, double seconds) {
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(port));
    const int64_t count = int64_t(double(rate) * seconds);
    const auto begin = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        if (i % 10 == 0) std::this_thread::sleep_until(begin + std::chrono::nanoseconds(i * 1'000'000'000 / rate));
        sender.sendTo(d.data(), int(d.size()), target);
    }
    return count;
}

// Waits until the socket's queue is empty (at most 10 s); its drop count.
inline long drainedDrops(int port) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (socketState(port).first > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return socketState(port).second;
}

struct Counter {
    std::atomic<int64_t> flows{0};
    std::atomic<int64_t> packets{0};
    std::atomic<int64_t> cloud{0};
    std::mutex lock;
    ActorRef collector;
};

class ForwarderQueue : public Actor {
public:
    using Actor::receive;
    explicit ForwarderQueue(Counter* c) : m_c(c) {}
    void receive(std::shared_ptr<Message const> const& m) override {
        if (!m->v1().internal().has_flow()) return;
        m_c->flows.fetch_add(1, std::memory_order_relaxed);
        m_c->packets.fetch_add(v5Packets(m->v1().internal().flow().flow()), std::memory_order_relaxed);
    }
    void receive(int, const FlowdexMsg&) override {}

private:
    Counter* m_c;
};

class BenchAgent : public Actor {
public:
    using Actor::receive;
    BenchAgent(ActorRef manager, ActorRef queue, Counter* c, DispatcherPtr service, DispatcherPtr flowdex)
        : m_manager(manager), m_queue(queue), m_c(c), m_service(std::move(service)), m_flowdex(std::move(flowdex)) {}
    void preStart() override {
        ActorRef udp = actorOf(UdpService::props(nullptr, m_manager), "UdpService", m_service);
        ActorRef collector = actorOf(FlowdexCollector::props(m_queue, m_queue, udp), "FlowdexCollector", m_flowdex);
        std::lock_guard<std::mutex> guard(m_c->lock);
        m_c->collector = collector;
    }
    void receive(std::shared_ptr<Message const> const&) override { m_c->cloud.fetch_add(1); }

private:
    ActorRef m_manager, m_queue;
    Counter* m_c;
    DispatcherPtr m_service, m_flowdex;
};

class NoSubnets : public Actor {};

// The FlowRaw records of a frame the forwarder sent.
inline int64_t framedFlows(const std::string& payload) {
    bool complete = false, whole = false;
    return int64_t(frameRecords(gunzipFrame(payload, complete), whole).size());
}

// Where the rig's collector sends what it admits.
enum class FlowOutput { Queue, Cluster };

// The collector side of one window size: started once, fed every step.
// `settings` are set before the system starts.
class CollectorRig {
public:
    CollectorRig(int window, const std::map<std::string, std::string>& settings = {},
                 FlowOutput output = FlowOutput::Queue) {
        for (const auto& [key, value] : settings) m_system.set(key, value);
        m_system.set("UdpBoundSession.window-size", std::to_string(window));
        m_system.set("FlowdexCollector.device-flow-limiting-enabled", "0");
        registerUdpSessionProps();
        std::string clusterUrl;
        if (output == FlowOutput::Cluster) {
            cloudsim::CloudSimOptions options;
            options.tls = true;
            m_cluster = std::make_unique<cloudsim::CloudSim>(options);
            m_cluster->setSecret(kClusterToken);
            m_cluster->setEcho(false);
            m_clusterCount = std::make_unique<ClusterRecordCount>(*m_cluster, framedFlows);
            clusterUrl = "wss://127.0.0.1:" + std::to_string(m_cluster->port()) + "/flows";
            setBenchForwarderSettings(m_system, "FlowdexForwarder");
            registerBaseWebSocketProps();
        }
        m_system.start();
        // The agent's pools (the service and flowdex thread counts of its
        // configuration), unless one dispatcher is asked for.
        m_service = ingestPool(200, "service");
        m_flowdex = ingestPool(8, "flowdex");
        if (output == FlowOutput::Cluster) {
            initNetworkSecurity();
            trustCertificateAuthority(cloudsim::TestCertificates::shared()->caFile());
            m_queue = Actor::actorOf(FlowdexForwarder::props(true), rootActor(), "FlowdexForwarder_new",
                                     m_flowdex);
        } else {
            m_queue = Actor::actorOf(Props([this]() -> Actor* { return new ForwarderQueue(&m_counter); }),
                                     rootActor(), "FlowdexForwarder_new", m_flowdex);
        }
        ActorRef subnets = Actor::actorOf(Props::props<NoSubnets>(), rootActor(), "SubnetMap", defaultDispatcher());
        ActorRef manager = Actor::actorOf(UdpManager::props(subnets), rootActor(), "UdpManager", defaultDispatcher());
        ActorRef queue = m_queue;
        Counter* c = &m_counter;
        DispatcherPtr service = m_service, flowdex = m_flowdex;
        m_agent = Actor::actorOf(Props([manager, queue, c, service, flowdex]() -> Actor* {
                                     return new BenchAgent(manager, queue, c, service, flowdex);
                                 }),
                                 rootActor(), "Agent", defaultDispatcher());
        m_port = freeUdpPort();
        tellCollector([&](FlowdexMsg& m) {
            FlowdexConfig* config = m.mutable_config();
            config->set_enabled(true);
            config->set_msp_id(7);
            config->set_client_id(1);
            config->set_udp_ports(std::to_string(m_port));
            config->set_obsolete_connect_retry(0);
            config->set_host("");
            config->set_token("");
            config->set_new_host(clusterUrl);
            config->set_new_token(kClusterToken);
        });
        waitFor([&] { return socketState(m_port).first >= 0; });
        // The cloud's approval makes the device record of the sender; it is
        // in the collector's mailbox before any datagram.
        const int64_t approved = m_counter.cloud.load();
        tellCollector([](FlowdexMsg& m) {
            FlowdexDeviceStatus* s = m.mutable_device_status();
            s->set_device_id(1);
            s->mutable_source_address()->set_addr(std::string("\x7f\0\0\x01", 4));
            s->set_status(FlowdexDeviceStatus::APPROVED);
            s->set_max_flows_per_sec(2'000'000'000);
        });
        waitFor([&] { return m_counter.cloud.load() > approved; });
    }

    int port() const { return m_port; }
    // FlowRaw records at the output: the queue, or the cluster.
    int64_t flows() { return m_clusterCount ? m_clusterCount->count() : m_counter.flows.load(); }
    int64_t packets() const { return m_counter.packets.load(); }

    // Datagrams of the last offer that did not reach the output.
    int64_t lost(int64_t before, int64_t sent) {
        // The cluster hears of a record a send period and a round trip later.
        const auto quiet = std::chrono::milliseconds(m_cluster ? 1500 : 500);
        return shortfall([this] { return flows(); }, before, sent, quiet);
    }
    // Packets of the last offer's records that did not reach the queue;
    // `sweep` runs before each look.
    template <class F>
    int64_t lostPackets(int64_t before, int64_t sent, F sweep) {
        return shortfall(
            [&] {
                sweep();
                return packets();
            },
            before, sent, std::chrono::milliseconds(500), std::chrono::milliseconds(20));
    }

private:
    template <class F>
    void tellCollector(F fill) {
        auto message = newMessage(FlowdexCollector::kSessionId);
        fill(*message->protocol.mutable_v1()->mutable_flowdex());
        ActorRef collector;
        waitFor([&] {
            std::lock_guard<std::mutex> guard(m_counter.lock);
            collector = m_counter.collector;
            return bool(collector);
        });
        collector->tell(m_agent, message);
    }
    template <class P>
    static void waitFor(P done) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static constexpr const char* kClusterToken = "cluster-token";

    // Declared before the system: the forwarder's connection ends with the
    // system, before the cloud goes.
    std::unique_ptr<cloudsim::CloudSim> m_cluster;
    std::unique_ptr<ClusterRecordCount> m_clusterCount;
    SessionBenchSystem m_system;
    DispatcherPtr m_service, m_flowdex;
    Counter m_counter;
    ActorRef m_queue, m_agent;
    int m_port = 0;
};

}  // namespace flowbench
