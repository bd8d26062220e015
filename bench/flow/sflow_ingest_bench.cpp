// sFlow ingest beside pmacct's sfacctd: one paced sender offers sFlow v5
// datagrams of 8 flow samples (1,404 bytes) at rising rate steps,
// alternately to the collector (through the real UDP service and bound
// session, device approved and unlimited, decoded and merged into the
// device's aggregation table) and to sfacctd (memory plugin). A step is
// loss-free when the receiving socket dropped nothing (/proc/net/udp, both
// sides asked for a 4 MiB receive buffer) and, for sfacctd, its plugin
// reported no "Missing data" (its core process hands datagrams to the plugin
// through a pipe of its own, which can overflow too; pmacct's advised sizes
// for that pipe and its buffers are set); the
// collector's listener stops reading instead of dropping, so its socket is
// the only place it can lose. Reports the highest loss-free rate of each, per
// round, and the ratio of their medians, with UdpBoundSession.window-size 8
// and 1.
//
// Needs sfacctd and the pmacct client (scripts/install-deps.sh);
// KESTO_INGEST_ROUNDS sets the rounds (default 3).

#include <benchmark/benchmark.h>

#include <Poco/Net/DatagramSocket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

#include "../net/session_bench_support.h"
#include "../support/BenchTiming.h"
#include "agentlib/flow/FlowdexCollector.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/UdpService.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const int64_t kSteps[] = {10'000, 25'000, 50'000, 75'000, 100'000, 150'000, 200'000};
constexpr double kSecondsPerStep = 0.5;
constexpr uint32_t kSamplesPerDatagram = 8;

class Xdr {
public:
    Xdr& u8(uint32_t v) {
        s.push_back(char(v));
        return *this;
    }
    Xdr& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    Xdr& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    Xdr& raw(const std::string& b) {
        s += b;
        return *this;
    }
    std::string s;
};

// Ethernet + IPv4 + TCP and 30 bytes of payload, as the decoder benchmark.
std::string sampledPacket(uint32_t i) {
    Xdr p;
    p.raw(std::string(12, '\x02')).u16(0x0800);
    p.u8(0x45).u8(0).u16(1500).u16(1).u16(0).u8(64).u8(6).u16(0).u32(0x0A000000 + i).u32(0x0A640001);
    p.u16(10000 + i).u16(443).u32(1).u32(0).u8(0x50).u8(0x10).u16(65535).u16(0).u16(0);
    p.s.resize(84, '\0');
    return p.s;
}

std::string flowSample(uint32_t i) {
    Xdr header;
    const std::string bytes = sampledPacket(i);
    header.u32(1).u32(1518).u32(4).u32(uint32_t(bytes.size())).raw(bytes);
    Xdr records;
    records.u32(1).u32(uint32_t(header.s.size())).raw(header.s);
    records.u32(1001).u32(16).u32(10).u32(0).u32(20).u32(0);
    Xdr body;
    body.u32(i).u32(7).u32(1).u32(100000).u32(0).u32(3).u32(4).u32(2).raw(records.s);
    return Xdr().u32(1).u32(uint32_t(body.s.size())).raw(body.s).s;
}

// 1,404 bytes: agent 127.0.0.1, 8 flow samples of 8 conversations.
std::string sflowDatagram() {
    Xdr d;
    d.u32(5).u32(1).u32(0x7F000001).u32(0).u32(1).u32(1000).u32(kSamplesPerDatagram);
    for (uint32_t i = 0; i < kSamplesPerDatagram; ++i) d.raw(flowSample(i));
    return d.s;
}

int freeUdpPort() {
    Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    return probe.address().port();
}

// Bytes queued and datagrams dropped on the UDP socket bound to `port`, on
// any local address (the collector binds 0.0.0.0).
std::pair<long, long> socketState(int port) {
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

// Waits until the socket's queue is empty (at most 10 s); its drop count.
long drainedDrops(int port) {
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
class CollectorRig {
public:
    explicit CollectorRig(int window) {
        m_system.set("FlowdexCollector.enable-sflow-aggregation", "1");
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

// sfacctd with its memory table, asked through the pmacct client.
class Sfacctd {
public:
    explicit Sfacctd(const fs::path& dir) : m_dir(dir) {
        m_port = freeUdpPort();
        m_pipe = (dir / "imt.pipe").string();
        const fs::path conf = dir / "sfacctd.conf";
        std::ofstream(conf) << "daemonize: false\nsfacctd_ip: 127.0.0.1\nsfacctd_port: " << m_port
                            << "\nsfacctd_pipe_size: 4194304\nplugins: memory\nimt_path: " << m_pipe
                            // pmacct's advice for rates like these: the default
                            // buffers between its core and plugin lose data
                            // at a few thousand datagrams a second.
                            << "\nplugin_pipe_size: 10240000\nplugin_buffer_size: 10240"
                            << "\naggregate: src_host, dst_host, src_port, dst_port, proto\n";
        std::vector<std::string> args = {"/usr/sbin/sfacctd", "-f", conf.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log = (dir / "sfacctd.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until && (socketState(m_port).first < 0 || !fs::exists(m_pipe) || packets() < 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_drops = socketState(m_port).second;
    }
    ~Sfacctd() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGINT);
        const auto until = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (Clock::now() > until) {
                ::kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int port() const { return m_port; }

    // Packets in the table (one per sample at sampling rate 1); -1 when
    // the client got no answer.
    int64_t packets() const {
        FILE* pipe = popen(("/usr/bin/pmacct -p " + m_pipe + " -s -O csv 2>/dev/null").c_str(), "r");
        if (!pipe) return -1;
        std::string text;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        if (pclose(pipe) != 0 || text.empty()) return -1;
        std::istringstream lines(text);
        std::string line;
        std::getline(lines, line);  // the column names
        int64_t total = 0;
        while (std::getline(lines, line)) {
            // ...,PACKETS,BYTES: the last two columns.
            const size_t last = line.rfind(',');
            if (last == std::string::npos || last == 0) continue;
            const size_t before = line.rfind(',', last - 1);
            total += std::atoll(line.substr(before == std::string::npos ? 0 : before + 1).c_str());
        }
        return total;
    }

    // True when, since the last call, the socket dropped nothing and the
    // core process reported no datagram lost on its way to the plugin.
    bool clean() {
        const long drops = drainedDrops(m_port);
        const bool socketClean = drops == m_drops;
        m_drops = drops;
        // The plugin's own report of what the pipe from the core lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long missing = missingReports();
        const bool pipeClean = missing == m_missing;
        m_missing = missing;
        return socketClean && pipeClean;
    }

    long missingReports() const {
        std::ifstream log(m_dir / "sfacctd.log");
        long count = 0;
        for (std::string line; std::getline(log, line);) {
            if (line.find("Missing data detected") != std::string::npos) ++count;
        }
        return count;
    }

private:
    fs::path m_dir;
    std::string m_pipe;
    int m_port = 0;
    pid_t m_pid = -1;
    long m_drops = 0;
    long m_missing = 0;
};

void BM_SflowIngestBesideSfacctd(benchmark::State& state) {
    if (!fs::exists("/usr/sbin/sfacctd") || !fs::exists("/usr/bin/pmacct")) {
        state.SkipWithError("pmacct missing (scripts/install-deps.sh)");
        return;
    }
    const int window = int(state.range(0));
    const char* roundsText = std::getenv("KESTO_INGEST_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 3;
    const std::string d = sflowDatagram();
    const fs::path dir = fs::temp_directory_path() / ("kesto-sflow-ingest-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        CollectorRig rig(window);
        Sfacctd sfacctd(dir);
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        sender.setSendBufferSize(4 << 20);
        for (int round = 0; round < rounds; ++round) {
            int64_t bestOurs = 0, bestTheirs = 0;
            bool oursClean = true, theirsClean = true;
            for (int64_t rate : kSteps) {
                // Alternate which goes first, so neither always meets a
                // machine the other just warmed or loaded.
                auto runOurs = [&] {
                    offer(sender, rig.port(), rate, d);
                    if (rig.clean() && oursClean) {
                        bestOurs = rate;
                    } else {
                        oursClean = false;
                    }
                };
                auto runTheirs = [&] {
                    offer(sender, sfacctd.port(), rate, d);
                    if (sfacctd.clean() && theirsClean) {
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
            ours.push_back(double(bestOurs));
            theirs.push_back(double(bestTheirs));
            std::fprintf(stderr, "window %d round %d: collector %lld/s, sfacctd %lld/s loss-free\n", window, round,
                         (long long)bestOurs, (long long)bestTheirs);
        }
    }
    fs::remove_all(dir);
    const double a = median(ours), b = median(theirs);
    state.counters["collector_per_s"] = a;
    state.counters["sfacctd_per_s"] = b;
    state.counters["ratio"] = b > 0 ? a / b : 0;
}
BENCHMARK(BM_SflowIngestBesideSfacctd)->Arg(8)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
