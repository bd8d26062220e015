// Syslog ingest end to end on loopback, beside rsyslog and syslog-ng fed by
// the same sender in the same run: 150-byte messages from one source
// address at rate steps of 10k to 200k/s (30k and 80k among them: the
// targets). The collector (UDP service and
// listener, syslog service and session, new-cluster forwarder over TLS to
// the test cloud as a counting cluster) runs in a process of its own, once
// with `UdpBoundSession.window-size` 1 (the default) and once with 8; rsyslogd
// (imudp -> omfwd TCP) and syslog-ng (udp -> network tcp) forward to a
// counting TCP sink. Every receiver's socket gets the same receive buffer,
// set by the bench (one pass at the system default, one at the collector's
// own 4 MiB; KESTO_BENCH_RCVBUF=system or =collector runs one). Per step:
// messages delivered against sent, the kernel's UDP RcvbufErrors and the CPU
// time of the receiving process per message delivered.
// The steps alternate between the receivers, each round starting with the
// next; the medians, the ratios of the collector's CPU per message to
// rsyslog's and each receiver's loss-free rate (the highest step clean at it
// and every lower step) come last.
//
// Its own main, not a Google Benchmark: each step is seconds long. Run it in
// a network namespace of its own so that RcvbufErrors count only its traffic:
//   unshare -n sh -c 'ip link set lo up && exec build/bench/bench/bench_syslog_ingest [rounds] [seconds]'
// A smoke run (KESTO_BENCH_SMOKE=1) takes one round of the lowest rate step
// alone, half a second long, unless [rounds] or [seconds] is given.
//
// The collector's actors run on pools as the agent places them
// (../support/IngestPools.h; KESTO_INGEST_DISPATCHERS=one for a single one).
//
// The program runs itself again as the collector (--collector) and as the
// sender (--send); every child is stopped by its pid.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/SpawnedProgram.h"
#include "../support/BenchSmoke.h"
#include "../support/BenchTiming.h"
#include "../support/IngestPools.h"
#include "../support/BenchCluster.h"
#include "../support/LossFreeRate.h"
#include "../../tests/net/FrameDecoding.h"
#include "../net/session_bench_support.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/UdpService.h"
#include "agentlib/syslog/RavlinForwarder.h"
#include "agentlib/syslog/RavlinService.h"
#include "agentlib/syslog/SyslogProps.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/TestCertificates.h"

namespace {

const char* const kMarker = "kestobench";
constexpr size_t kMessageBytes = 150;
const std::string kSyslogNgRoot = "/opt/kesto-peers/syslog-ng";
constexpr int kSessionId = 21;

// ---- helpers shared by the roles ----

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A UDP port free on 127.0.0.1 at this moment (bound to 0, read back, closed).
int freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool udpPortBound(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(table, line)) {
        const auto local = line.find(':', line.find(':') + 1);
        if (local != std::string::npos && line.compare(local, 5, hex) == 0) return true;
    }
    return false;
}

int64_t udpCounter(const std::string& name) {
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header)) {
        if (header.rfind("Udp:", 0) != 0) continue;
        std::getline(snmp, values);
        std::istringstream names(header), numbers(values);
        std::string key, value;
        while (names >> key && numbers >> value) {
            if (key == name) return std::stoll(value);
        }
    }
    return -1;
}

// User + system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The UDP socket process `pid` receives on at `port`, duplicated into this
// process (pidfd_getfd), -1 when not found: the bench sets every receiver's
// receive buffer itself, the same way for each, whatever the program asked.
int receivingSocketOf(pid_t pid, int port) {
    std::string inode;
    {
        std::ifstream table("/proc/net/udp");
        std::string line;
        char hex[8];
        snprintf(hex, sizeof hex, ":%04X", port);
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::vector<std::string> c;
            for (std::string f; fields >> f;) c.push_back(f);
            if (c.size() > 9 && c[1].size() >= 5 && c[1].compare(c[1].size() - 5, 5, hex) == 0) inode = c[9];
        }
    }
    if (inode.empty()) return -1;
    const std::string wanted = "socket:[" + inode + "]";
    const int process = int(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return -1;
    int found = -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string() != wanted) continue;
        found = int(syscall(SYS_pidfd_getfd, process, std::atoi(entry.path().filename().c_str()), 0));
        break;
    }
    close(process);
    return found;
}

// Asks for `request` bytes of receive buffer on the receiver's socket as a
// program would (SO_RCVBUF: the kernel doubles it, capped by rmem_max); the
// buffer it got, -1 when the socket was not found.
int setReceiveBuffer(pid_t pid, int port, int request) {
    const int fd = receivingSocketOf(pid, port);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
    int got = -1;
    socklen_t length = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &length);
    close(fd);
    return got;
}

// ---- the sender ----

// Sends `count` messages of 150 bytes at `rate` per second from `source` to
// 127.0.0.1:`port` in batches of sendmmsg, paced by the clock.
int runSender(int port, int rate, int count, const char* source) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return 2;
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kBatch = 32;
    std::vector<std::string> payloads(kBatch);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    const double start = nowSeconds();
    int sent = 0;
    while (sent < count) {
        const double due = start + double(sent) / rate;
        const double now = nowSeconds();
        if (now < due) {
            // The sender's own pacing, not a wait for a result.
            const double ahead = due - now;
            timespec pause{0, static_cast<long>(ahead * 1e9)};
            nanosleep(&pause, nullptr);
            continue;
        }
        // Messages due by now, at most one batch.
        int ready = std::min<int>(kBatch, count - sent);
        ready = std::max(1, std::min<int>(ready, int((now - start) * rate) - sent + 1));
        for (int i = 0; i < ready; ++i) {
            std::string& p = payloads[i];
            p = "<14>Dec 16 12:00:00 benchhost app[123]: " + std::string(kMarker) + " " + std::to_string(sent + i) + " ";
            p.resize(kMessageBytes, 'x');
            vectors[i] = {p.data(), p.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = sendmmsg(fd, messages, static_cast<unsigned>(ready), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) continue;
            return 3;
        }
        sent += n;
    }
    close(fd);
    return 0;
}

// ---- the collector ----

class NullActor : public Actor {
public:
    using Actor::receive;
    void receive(std::shared_ptr<Message const> const&) override {}
};

struct CollectorReady {
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
};

// Stands in for the agent actor: makes the UDP and syslog services, asks for
// one syslog session and gives it one approved device and the cluster.
class BenchAgent : public Actor {
public:
    using Actor::receive;
    BenchAgent(ActorRef manager, ActorRef oldForwarder, ActorRef newForwarder, std::string clusterUrl,
               CollectorReady* ready, DispatcherPtr service, DispatcherPtr ravlin)
        : m_manager(std::move(manager)),
          m_old(std::move(oldForwarder)),
          m_new(std::move(newForwarder)),
          m_clusterUrl(std::move(clusterUrl)),
          m_ready(ready),
          m_service(std::move(service)),
          m_ravlin(std::move(ravlin)) {}

    void preStart() override {
        ActorRef udp = Actor::actorOf(UdpService::props(nullptr, m_manager), "UdpService", m_service);
        Actor::actorOf(RavlinService::props(m_old, m_new, udp), "RavlinService", m_ravlin);
    }

    void receive(std::shared_ptr<Message const> const& message) override {
        const auto& internal = message->v1().internal();
        if (!internal.has_agent() || internal.agent().op() != AgentProtobuf::ADD_ENDPOINT) return;
        if (internal.agent().session() == RavlinService::kEndpointId) {
            auto create = newMessage(RavlinService::kEndpointId);
            create->protocol.mutable_v1()->mutable_gate()->set_create_session(kSessionId);
            tell(sender(), create, self());
        } else if (internal.agent().session() == kSessionId) {
            ActorRef session = sender();
            auto device = newMessage(kSessionId);
            RavlinDeviceStatus* status = device->protocol.mutable_v1()->mutable_ravlin()->mutable_device_status();
            status->set_device_id(100);
            status->mutable_source_address()->Add()->set_addr(std::string{127, 0, 0, 2});
            status->set_status(RavlinDeviceStatus::APPROVED);
            tell(session, device, self());
            auto config = newMessage(kSessionId);
            RavlinConfig* c = config->protocol.mutable_v1()->mutable_ravlin()->mutable_config();
            c->set_enabled(true);
            c->set_msp_id(5);
            c->set_client_id(6);
            c->set_host(m_clusterUrl);
            c->set_token("cluster-token");
            tell(session, config, self());
            std::lock_guard<std::mutex> guard(m_ready->lock);
            m_ready->ready = true;
            m_ready->changed.notify_all();
        }
    }

private:
    ActorRef m_manager, m_old, m_new;
    std::string m_clusterUrl;
    CollectorReady* m_ready;
    DispatcherPtr m_service, m_ravlin;
};

int runCollector(int window, int clusterPort, int udpPort, const std::string& caFile) {
    SessionBenchSystem system;
    system.set("UdpBoundSession.window-size", std::to_string(window));
    system.set("RavlinCollector.udp-ports", std::to_string(udpPort));
    setBenchForwarderSettings(system, "RavlinForwarder");
    registerUdpSessionProps();
    registerBaseWebSocketProps();
    registerSyslogProps();
    system.start();
    initNetworkSecurity();
    if (!trustCertificateAuthority(caFile)) return 2;
    CollectorReady ready;
    ActorRef subnetMap = Actor::actorOf(Props::props<NullActor>(), rootActor(), "SubnetMap", defaultDispatcher());
    ActorRef manager = Actor::actorOf(UdpManager::props(subnetMap), rootActor(), "UdpManager", defaultDispatcher());
    // The agent's pools (the service and ravlin thread counts of its
    // configuration), unless one dispatcher is asked for.
    DispatcherPtr service = ingestPool(200, "service");
    DispatcherPtr ravlin = ingestPool(8, "ravlin");
    ActorRef forwarder = Actor::actorOf(RavlinForwarder::props(true), rootActor(), "RavlinForwarder_new", ravlin);
    ActorRef old = Actor::actorOf(Props::props<NullActor>(), rootActor(), "RavlinForwarder_old", ravlin);
    const std::string url = "wss://127.0.0.1:" + std::to_string(clusterPort) + "/syslog/ingest";
    ActorRef agent = Actor::actorOf(Props([=, &ready]() -> Actor* {
                                        return new BenchAgent(manager, old, forwarder, url, &ready, service, ravlin);
                                    }),
                                    rootActor(), "Agent", defaultDispatcher());
    {
        std::unique_lock<std::mutex> lock(ready.lock);
        ready.changed.wait(lock, [&] { return ready.ready; });
    }
    // Runs until the parent closes standard input.
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}

// ---- the peers' sink ----

// Counts the bench's messages arriving on TCP connections (the peers'
// forwarding actions), across reads.
class TcpSink {
public:
    TcpSink() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_listener, 16);
        m_acceptor = std::thread([this] { accept(); });
    }
    ~TcpSink() {
        m_stop = true;
        shutdown(m_listener, SHUT_RDWR);
        close(m_listener);
        m_acceptor.join();
        for (auto& t : m_readers) t.join();
    }
    int port() const { return m_port; }
    int64_t count() const { return m_count.load(); }

private:
    void accept() {
        while (!m_stop) {
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            m_readers.emplace_back([this, fd] { read(fd); });
        }
    }
    void read(int fd) {
        const std::string marker(kMarker);
        std::string carry;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            carry.append(buffer, size_t(n));
            size_t at = 0, found;
            int64_t here = 0;
            while ((found = carry.find(marker, at)) != std::string::npos) {
                ++here;
                at = found + marker.size();
            }
            m_count += here;
            carry.erase(0, std::max(at, carry.size() > marker.size() ? carry.size() - marker.size() : 0));
        }
        close(fd);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_count{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_readers;
};

// ---- the run ----

struct Receiver {
    std::string name;
    std::string work;  // what it does with a message, for the CPU figures
    pid_t pid;
    int port;
    std::function<int64_t()> delivered;
    std::function<int64_t(int64_t)> waitFor;  // target -> delivered
};

// The receive buffer every receiver gets in one pass: what a socket has
// unasked, or what the collector asks for its own.
struct BufferSetting {
    std::string name;
    int request;  // for SO_RCVBUF
};

std::vector<BufferSetting> bufferSettings() {
    int systemDefault = 212992;
    std::ifstream("/proc/sys/net/core/rmem_default") >> systemDefault;
    // The kernel doubles a request: half the default gives the default.
    const std::vector<BufferSetting> all = {{"system default", systemDefault / 2},
                                            {"collector's", 4 * 1024 * 1024}};
    const char* only = std::getenv("KESTO_BENCH_RCVBUF");
    if (only == nullptr) return all;
    for (const BufferSetting& b : all) {
        if (b.name.rfind(only, 0) == 0) return {b};
    }
    return all;
}

struct Step {
    int64_t sent = 0;
    int64_t delivered = 0;
    int64_t rcvbufErrors = 0;
    double cpuPerMessageUs = 0;
};

Step runStep(const Receiver& receiver, int rate, double seconds, const std::string& self) {
    Step step;
    step.sent = int64_t(rate * seconds);
    const int64_t before = receiver.delivered();
    const int64_t errors = udpCounter("RcvbufErrors");
    const double cpu = cpuSeconds(receiver.pid);
    SpawnedProgram sender({self, "--send", std::to_string(receiver.port), std::to_string(rate), std::to_string(step.sent),
                           "127.0.0.2"});
    if (sender.wait() != 0) std::fprintf(stderr, "sender failed\n");
    step.delivered = receiver.waitFor(before + step.sent) - before;
    // Per message handled: what the kernel dropped cost the receiver nothing.
    step.cpuPerMessageUs = (cpuSeconds(receiver.pid) - cpu) * 1e6 / double(std::max<int64_t>(step.delivered, 1));
    step.rcvbufErrors = udpCounter("RcvbufErrors") - errors;
    return step;
}

int orchestrate(int rounds, double seconds, const BufferSetting& buffer) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    char folderPattern[] = "/tmp/kesto-syslog-bench-XXXXXX";
    if (mkdtemp(folderPattern) == nullptr) return 1;
    const std::string folder = folderPattern;

    cloudsim::CloudSimOptions options;
    options.tls = true;
    cloudsim::CloudSim cluster(options);
    cluster.setSecret("cluster-token");
    cluster.setEcho(false);
    // LogRaw records of the bench's messages.
    ClusterRecordCount clusterCount(cluster, [](const std::string& payload) {
        int64_t n = 0;
        for (const auto& record : decodeFrame(payload).records) {
            if (record.has_log_raw() && record.log_raw().log().find(kMarker) != std::string::npos) ++n;
        }
        return n;
    });
    const std::string caFile = cloudsim::TestCertificates::shared()->caFile();

    std::vector<Receiver> receivers;
    std::vector<std::unique_ptr<SpawnedProgram>> children;
    auto awaitBound = [](int port) {
        for (int i = 0; i < 3000 && !udpPortBound(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return udpPortBound(port);
    };

    // KESTO_BENCH_BEFORE names an earlier build of this program: its
    // collectors run beside, alternating, as "before w1" and "before w8".
    std::vector<std::pair<std::string, std::string>> collectors = {{"collector", self}};
    if (const char* before = std::getenv("KESTO_BENCH_BEFORE")) collectors.emplace_back("before", before);
    for (const auto& [label, program] : collectors)
    for (int window : {1, 8}) {
        const int port = freeUdpPort();
        children.push_back(std::make_unique<SpawnedProgram>(
            std::vector<std::string>{program, "--collector", std::to_string(window), std::to_string(cluster.port()),
                                     std::to_string(port), caFile},
            ProgramStreams{}, true));
        if (!awaitBound(port)) {
            std::fprintf(stderr, "%s (window %d) did not bind port %d\n", label.c_str(), window, port);
            return 1;
        }
        receivers.push_back(Receiver{label + " w" + std::to_string(window),
                                     "UDP listener, syslog session (parse, device, filter), batch, gzip, TLS WebSocket",
                                     children.back()->pid(), port,
                                     [&clusterCount] { return clusterCount.count(); },
                                     [&clusterCount](int64_t target) {
                                         return clusterCount.waitFor(target, std::chrono::milliseconds(3000));
                                     }});
    }

    TcpSink sink;
    auto sinkWait = [&sink](int64_t target) {
        // The sink counts on its own threads; look until the count stops moving.
        int64_t last = -1;
        int still = 0;
        while (sink.count() < target && still < 300) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            still = sink.count() == last ? still + 1 : 0;
            last = sink.count();
        }
        return sink.count();
    };
    if (access("/usr/sbin/rsyslogd", X_OK) == 0) {
        const int port = freeUdpPort();
        std::ofstream conf(folder + "/rsyslog.conf");
        conf << "global(workDirectory=\"" << folder << "\")\n"
             << "module(load=\"imudp\")\n"
             << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
             << "*.* action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" << sink.port() << "\" protocol=\"tcp\")\n";
        conf.close();
        children.push_back(std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"/usr/sbin/rsyslogd", "-n", "-f", folder + "/rsyslog.conf", "-i", folder + "/rsyslog.pid"}));
        if (!awaitBound(port)) return 1;
        receivers.push_back(Receiver{"rsyslogd", "imudp, omfwd plain TCP (no compression, no TLS)", children.back()->pid(),
                                     port, [&sink] { return sink.count(); }, sinkWait});
    }
    if (access((kSyslogNgRoot + "/usr/sbin/syslog-ng").c_str(), X_OK) == 0) {
        const int port = freeUdpPort();
        std::ofstream conf(folder + "/syslog-ng.conf");
        conf << "@version: 3.38\n"
             << "source s_in { network(ip(\"127.0.0.1\") port(" << port << ") transport(\"udp\")); };\n"
             << "destination d_sink { network(\"127.0.0.1\" port(" << sink.port() << ") transport(\"tcp\")); };\n"
             << "log { source(s_in); destination(d_sink); };\n";
        conf.close();
        ProgramStreams streams;
        streams.environment = {"LD_LIBRARY_PATH=" + kSyslogNgRoot + "/usr/lib/syslog-ng"};
        children.push_back(std::make_unique<SpawnedProgram>(
            std::vector<std::string>{kSyslogNgRoot + "/usr/sbin/syslog-ng", "-F", "-f", folder + "/syslog-ng.conf", "-p",
                                     folder + "/syslog-ng.pid", "-R", folder + "/syslog-ng.persist", "-c",
                                     folder + "/syslog-ng.ctl", "--module-path=" + kSyslogNgRoot + "/usr/lib/syslog-ng/3.38"},
            streams));
        if (!awaitBound(port)) return 1;
        receivers.push_back(Receiver{"syslog-ng", "udp(), network() plain TCP (no compression, no TLS)",
                                     children.back()->pid(), port, [&sink] { return sink.count(); }, sinkWait});
    }

    std::printf("Receive buffers: %s (SO_RCVBUF %d asked of every receiver's socket)\n", buffer.name.c_str(),
                buffer.request);
    for (const Receiver& r : receivers) {
        const int got = setReceiveBuffer(r.pid, r.port, buffer.request);
        if (got < 0) {
            std::fprintf(stderr, "%s: its receiving socket was not found\n", r.name.c_str());
            return 1;
        }
        std::printf("  %-14s %9d bytes; per message: %s\n", r.name.c_str(), got, r.work.c_str());
    }

    // Warm-up: each receiver's connection made and its first batch through.
    for (const Receiver& r : receivers) runStep(r, 1000, 0.5, self);

    const std::vector<int> rates = benchSmoke() ? std::vector<int>{10000}
                                                : std::vector<int>{10000, 20000, 30000, 50000, 80000, 100000, 200000};
    std::map<std::pair<std::string, int>, std::vector<Step>> results;
    std::printf("%-14s %8s %5s %9s %9s %7s %10s %8s %6s\n", "receiver", "rate/s", "round", "sent", "delivered",
                "lost%", "RcvbufErr", "CPU us", "load");
    for (int round = 0; round < rounds; ++round) {
        for (int rate : rates) {
            for (size_t i = 0; i < receivers.size(); ++i) {
                const Receiver& r = receivers[(i + size_t(round)) % receivers.size()];
                Step s = runStep(r, rate, seconds, self);
                results[{r.name, rate}].push_back(s);
                std::printf("%-14s %8d %5d %9lld %9lld %7.2f %10lld %8.2f %6.1f\n", r.name.c_str(), rate, round,
                            (long long)s.sent, (long long)s.delivered,
                            100.0 * double(s.sent - s.delivered) / double(s.sent), (long long)s.rcvbufErrors,
                            s.cpuPerMessageUs, loadAverage());
                std::fflush(stdout);
            }
        }
    }

    std::printf("\nMedians over %d rounds (%.1f s a step; receive buffers: %s; load now %.1f)\n", rounds, seconds,
                buffer.name.c_str(), loadAverage());
    std::printf("%-14s %8s %9s %8s %12s %12s %12s\n", "receiver", "rate/s", "deliv%", "CPU us", "all rounds",
                "/ rsyslogd", "/ syslog-ng");
    std::map<std::string, LossFreeRate> lossFree;
    for (const Receiver& r : receivers) {
        for (int rate : rates) {
            const auto& steps = results[{r.name, rate}];
            std::vector<double> delivered, cpu, rsCpu, ngCpu;
            bool cleanInEveryRound = true;
            for (size_t round = 0; round < steps.size(); ++round) {
                const Step& s = steps[round];
                delivered.push_back(100.0 * double(s.delivered) / double(s.sent));
                cpu.push_back(s.cpuPerMessageUs);
                const bool clean = s.delivered >= s.sent && s.rcvbufErrors == 0;
                lossFree[r.name].add(int(round), rate, clean);
                cleanInEveryRound = cleanInEveryRound && clean;
            }
            for (const Step& s : results[{"rsyslogd", rate}]) rsCpu.push_back(s.cpuPerMessageUs);
            for (const Step& s : results[{"syslog-ng", rate}]) ngCpu.push_back(s.cpuPerMessageUs);
            const double ratio = rsCpu.empty() ? 0 : median(cpu) / median(rsCpu);
            const double ngRatio = ngCpu.empty() ? 0 : median(cpu) / median(ngCpu);
            std::printf("%-14s %8d %9.2f %8.2f %12s %12.2f %12.2f\n", r.name.c_str(), rate, median(delivered),
                        median(cpu), cleanInEveryRound ? "yes" : "no", ratio, ngRatio);
        }
    }
    // A step that lost in any round caps the figure, whatever the steps
    // above it did.
    for (const Receiver& r : receivers) {
        const LossFreeRate& rate = lossFree[r.name];
        std::printf("loss-free at this and every lower step: %-14s in every round %lld/s, median of rounds %.0f/s\n",
                    r.name.c_str(), (long long)rate.inEveryRound(), rate.medianOfRounds());
    }

    children.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 6 && std::string(argv[1]) == "--collector") {
        return runCollector(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    }
    if (argc >= 6 && std::string(argv[1]) == "--send") {
        return runSender(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : fullOrSmoke(3, 1);
    const double seconds = argc > 2 ? std::atof(argv[2]) : fullOrSmoke(2.0, 0.5);
    for (const BufferSetting& buffer : bufferSettings()) {
        if (const int status = orchestrate(rounds, seconds, buffer)) return status;
    }
    return 0;
}
