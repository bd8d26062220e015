// Flow ingest beside nfcapd: one paced sender offers NetFlow v5 datagrams of
// 30 records (1,464 bytes) at rising rate steps, alternately to the
// collector (through the real UDP service and bound session, device
// approved and unlimited, into a forwarder queue that counts FlowRaw
// records) and to nfcapd. A step is loss-free when every datagram reached
// the forwarder queue (the collector) or the socket dropped none (nfcapd,
// /proc/net/udp). Reports the highest loss-free rate of each, per round,
// and the ratio of their medians, with UdpBoundSession.window-size 8 and 1.
//
// Needs nfcapd (nfdump); KESTO_INGEST_ROUNDS sets the rounds (default 3).

#include <benchmark/benchmark.h>

#include <Poco/Net/DatagramSocket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/SpawnedProgram.h"
#include "../support/BenchTiming.h"
#include "../net/session_bench_support.h"
#include "agentlib/flow/FlowdexCollector.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/UdpService.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const int64_t kSteps[] = {25'000, 50'000, 75'000, 100'000, 150'000, 200'000};
constexpr double kSecondsPerStep = 0.5;

std::string v5Datagram() {
    std::string d(1464, '\0');
    auto put16 = [&](size_t at, uint32_t v) {
        d[at] = char(v >> 8);
        d[at + 1] = char(v);
    };
    put16(0, 5);
    put16(2, 30);
    for (int r = 0; r < 30; ++r) {
        const size_t at = 24 + 48 * size_t(r);
        d[at] = 10;
        d[at + 3] = char(r + 1);
        put16(at + 32, 1000 + uint32_t(r));
        d[at + 38] = 6;
    }
    return d;
}

int freeUdpPort() {
    Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    return probe.address().port();
}

// Bytes queued and datagrams dropped on the UDP socket of 127.0.0.1:port.
std::pair<long, long> socketState(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> c;
        for (std::string s; f >> s;) c.push_back(s);
        if (c.size() < 13 || c[1] != local) continue;
        return {std::stol(c[4].substr(c[4].find(':') + 1), nullptr, 16), std::stol(c.back())};
    }
    return {-1, -1};
}

// Offers `rate` datagrams a second for kSecondsPerStep; returns how many.
int64_t offer(Poco::Net::DatagramSocket& sender, int port, int64_t rate, const std::string& d) {
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(port));
    const int64_t count = int64_t(double(rate) * kSecondsPerStep);
    const auto begin = Clock::now();
    for (int64_t i = 0; i < count; ++i) {
        if (i % 10 == 0) std::this_thread::sleep_until(begin + std::chrono::nanoseconds(i * 1'000'000'000 / rate));
        sender.sendTo(d.data(), int(d.size()), target);
    }
    return count;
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
class CollectorRig {
public:
    explicit CollectorRig(int window) {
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
    int64_t flows() const { return m_counter.flows.load(); }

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
};

pid_t startNfcapd(int port, const fs::path& dir) {
    return spawnProgram({"/usr/bin/nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-w", dir.string(), "-t",
                         "3600", "-B", "4194304"},
                        ProgramStreams::quiet());
}

void BM_IngestBesideNfcapd(benchmark::State& state) {
    if (!fs::exists("/usr/bin/nfcapd")) {
        state.SkipWithError("nfcapd missing (scripts/install-deps.sh)");
        return;
    }
    const int window = int(state.range(0));
    const char* roundsText = std::getenv("KESTO_INGEST_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 3;
    const std::string d = v5Datagram();
    const fs::path dir = fs::temp_directory_path() / ("kesto-ingest-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        CollectorRig rig(window);
        const int nfPort = freeUdpPort();
        pid_t nfcapd = startNfcapd(nfPort, dir);
        while (socketState(nfPort).first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        sender.setSendBufferSize(4 << 20);
        for (int round = 0; round < rounds; ++round) {
            int64_t bestOurs = 0, bestTheirs = 0;
            bool oursClean = true, theirsClean = true;
            for (int64_t rate : kSteps) {
                // Alternate which goes first, so neither always meets a
                // machine the other just warmed or loaded.
                auto runOurs = [&] {
                    const int64_t before = rig.flows();
                    const int64_t sent = offer(sender, rig.port(), rate, d);
                    if (rig.lost(before, sent) == 0 && oursClean) {
                        bestOurs = rate;
                    } else {
                        oursClean = false;
                    }
                };
                auto runTheirs = [&] {
                    const long dropsBefore = socketState(nfPort).second;
                    offer(sender, nfPort, rate, d);
                    while (socketState(nfPort).first > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    if (socketState(nfPort).second == dropsBefore && theirsClean) {
                        bestTheirs = rate;
                    } else {
                        theirsClean = false;
                    }
                };
                if (round % 2 == 0) {
                    runOurs();
                    runTheirs();
                } else {
                    runTheirs();
                    runOurs();
                }
            }
            ours.push_back(bestOurs);
            theirs.push_back(bestTheirs);
            std::fprintf(stderr, "window %d round %d: collector %lld/s, nfcapd %lld/s loss-free\n", window, round,
                         (long long)bestOurs, (long long)bestTheirs);
        }
        stopProgram(nfcapd);
    }
    fs::remove_all(dir);
    state.counters["collector_per_s"] = double(median(ours));
    state.counters["nfcapd_per_s"] = double(median(theirs));
    state.counters["ratio"] = median(theirs) > 0 ? double(median(ours)) / double(median(theirs)) : 0;
}
BENCHMARK(BM_IngestBesideNfcapd)->Arg(8)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
