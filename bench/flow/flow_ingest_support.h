#pragma once
// What the flow ingest benchmarks share: a paced sender, the kernel's view
// of a UDP socket (/proc/net/udp), and the collector rig: the real UDP
// service, bound session and flow collector, its one device approved and
// unlimited, feeding a forwarder queue that counts FlowRaw records.

#include <Poco/Net/DatagramSocket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../net/session_bench_support.h"
#include "agentlib/flow/FlowdexCollector.h"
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
    std::atomic<int64_t> cloud{0};
    std::mutex lock;
    ActorRef collector;
};

class ForwarderQueue : public Actor {
public:
    using Actor::receive;
    explicit ForwarderQueue(Counter* c) : m_c(c) {}
    void receive(std::shared_ptr<Message const> const& m) override {
        if (m->v1().internal().has_flow()) m_c->flows.fetch_add(1, std::memory_order_relaxed);
    }
    void receive(int, const FlowdexMsg&) override {}

private:
    Counter* m_c;
};

class BenchAgent : public Actor {
public:
    using Actor::receive;
    BenchAgent(ActorRef manager, ActorRef queue, Counter* c) : m_manager(manager), m_queue(queue), m_c(c) {}
    void preStart() override {
        ActorRef udp = actorOf(UdpService::props(nullptr, m_manager), "UdpService");
        ActorRef collector = actorOf(FlowdexCollector::props(m_queue, m_queue, udp), "FlowdexCollector");
        std::lock_guard<std::mutex> guard(m_c->lock);
        m_c->collector = collector;
    }
    void receive(std::shared_ptr<Message const> const&) override { m_c->cloud.fetch_add(1); }

private:
    ActorRef m_manager, m_queue;
    Counter* m_c;
};

class NoSubnets : public Actor {};

// The collector side of one window size: started once, fed every step.
// `settings` are set before the system starts.
class CollectorRig {
public:
    CollectorRig(int window, const std::map<std::string, std::string>& settings = {}) {
        for (const auto& [key, value] : settings) m_system.set(key, value);
        m_system.set("UdpBoundSession.window-size", std::to_string(window));
        m_system.set("FlowdexCollector.device-flow-limiting-enabled", "0");
        registerUdpSessionProps();
        m_system.start();
        m_queue = Actor::actorOf(Props([this]() -> Actor* { return new ForwarderQueue(&m_counter); }), rootActor(),
                                 "FlowdexForwarder_new", defaultDispatcher());
        ActorRef subnets = Actor::actorOf(Props::props<NoSubnets>(), rootActor(), "SubnetMap", defaultDispatcher());
        ActorRef manager = Actor::actorOf(UdpManager::props(subnets), rootActor(), "UdpManager", defaultDispatcher());
        ActorRef queue = m_queue;
        Counter* c = &m_counter;
        m_agent = Actor::actorOf(Props([manager, queue, c]() -> Actor* { return new BenchAgent(manager, queue, c); }),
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
            config->set_new_host("");
            config->set_new_token("");
        });
        waitFor([&] { return socketState(m_port).first >= 0; });
        m_drops = socketState(m_port).second;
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
    int64_t flows() const { return m_counter.flows.load(); }

    // Datagrams of the last offer that did not reach the forwarder queue.
    int64_t lost(int64_t before, int64_t sent) {
        int64_t last = -1;
        auto idle = Clock::now();
        while (Clock::now() - idle < std::chrono::milliseconds(500)) {
            const int64_t now = m_counter.flows.load();
            if (now - before >= sent) return 0;
            if (now != last) {
                last = now;
                idle = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return sent - (m_counter.flows.load() - before);
    }

    // True when the socket dropped nothing since the last call.
    bool clean() {
        const long drops = drainedDrops(m_port);
        const bool ok = drops == m_drops;
        m_drops = drops;
        return ok;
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

    SessionBenchSystem m_system;
    Counter m_counter;
    ActorRef m_queue, m_agent;
    int m_port = 0;
    long m_drops = 0;
};

}  // namespace flowbench
