// FTP uploads with curl, side by side with Debian's vsftpd in the same run:
// the collector's FTP server as deployed (server actor, FTP service and
// session, a stand-in agent that takes each upload as the cloud link would)
// and vsftpd with a configuration of its own on 127.0.0.1, writing to tmpfs,
// in the foreground, stopped by pid. Each side goes first in every other
// round; the counters are medians, and the ratios compare them.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_BENCH=ON
//   cmake --build build/bench --target bench_ftp_upload
//   build/bench/bench/bench_ftp_upload

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../../tests/SpawnedProgram.h"
#include "../support/BenchSmoke.h"
#include "../support/BenchTiming.h"

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/ftp/FtpProps.h"
#include "agentlib/runtime_services/ActorProps.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSession = 7;
const char* const kDomain = "bench.example";

// Counts the uploads that reach the cloud link's door.
struct Arrivals {
    std::mutex lock;
    std::condition_variable changed;
    size_t uploads = 0;
    size_t bytes = 0;
    bool started = false;

    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(120), [&] { return uploads >= count; });
    }
};

// The agent as far as the FTP road needs it: makes the FTP service, registers
// endpoints, passes the cloud's messages on and takes what would go to the cloud.
class StandInAgent : public Actor {
public:
    using Actor::receive;
    StandInAgent(std::shared_ptr<Arrivals> arrivals, ActorRef server) : m_arrivals(std::move(arrivals)), m_server(std::move(server)) {}

    void preStart() override { m_service = actorOf(ActorProps::ftpService(m_server, kDomain), "FtpService"); }

    void receive(std::shared_ptr<Message const> const& message) override {
        const AgentMsg& v1 = message->v1();
        if (v1.internal().has_agent()) {
            m_endpoints[v1.internal().agent().session()] = sender();
            return;
        }
        if (!sender()) {
            auto it = m_endpoints.find(message->id);
            if (it != m_endpoints.end()) tell(it->second, message, self());
            return;
        }
        std::lock_guard<std::mutex> guard(m_arrivals->lock);
        if (v1.ftp().has_ftp_uploaded()) {
            ++m_arrivals->uploads;
            m_arrivals->bytes += v1.ftp().ftp_uploaded().content().size();
        }
        if (v1.ftp().ftp_log().code() == FtpLog::SERVER_STARTED && v1.ftp().has_ftp_log()) m_arrivals->started = true;
        m_arrivals->changed.notify_all();
    }

private:
    std::shared_ptr<Arrivals> m_arrivals;
    ActorRef m_server;
    ActorRef m_service;
    std::map<int32_t, ActorRef> m_endpoints;
};

class Root : public Actor {};

int freeTcpPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

size_t threadsNow() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}

// Standard input and output discarded; errors show.
pid_t spawn(const std::vector<std::string>& argv) {
    ProgramStreams streams;
    streams.inPath = "/dev/null";
    streams.outPath = "/dev/null";
    return spawnProgram(argv, streams);
}

bool waitAll(const std::vector<pid_t>& pids) {
    bool ok = true;
    for (pid_t pid : pids) ok = waitProgram(pid) == 0 && ok;
    return ok;
}

std::vector<std::string> curlUpload(const std::string& file, const std::string& url) {
    return {"curl", "-sS", "--max-time", "120", "--ftp-method", "nocwd", "--disable-epsv", "-T", file, url};
}

class Bench {
public:
    Bench() {
        char pattern[] = "/dev/shm/kesto-ftp-bench-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        ::chmod(m_dir.c_str(), 0755);
        writeFile(m_dir + "/big.bin", 100 << 20);
        writeFile(m_dir + "/one.bin", 1 << 20);
        startKesto();
        startVsftpd();
    }

    ~Bench() {
        if (m_vsftpd > 0) {
            stopProgram(m_vsftpd);
        }
        shutdownActorSystem();
        awaitActorSystem();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    bool ready() const { return m_ready; }

    // Seconds for the uploads of one round; 0 on failure.
    double kestoRound(const std::string& file, int count) {
        size_t before;
        {
            std::lock_guard<std::mutex> guard(m_arrivals->lock);
            before = m_arrivals->uploads;
        }
        const auto start = Clock::now();
        std::vector<pid_t> pids;
        for (int i = 0; i < count; ++i) {
            pids.push_back(spawn(curlUpload(file, "ftp://" + std::string(kDomain) + ":benchpass@127.0.0.1:" +
                                                      std::to_string(m_kestoPort) + "/up/f" + std::to_string(i))));
        }
        const bool ok = waitAll(pids) && m_arrivals->waitFor(before + static_cast<size_t>(count));
        return ok ? std::chrono::duration<double>(Clock::now() - start).count() : 0;
    }

    double vsftpdRound(const std::string& file, int count) {
        const auto start = Clock::now();
        std::vector<pid_t> pids;
        for (int i = 0; i < count; ++i) {
            pids.push_back(spawn(curlUpload(file, "ftp://anonymous:x@127.0.0.1:" + std::to_string(m_vsftpdPort) +
                                                      "/up/f" + std::to_string(m_round) + "-" + std::to_string(i))));
        }
        const bool ok = waitAll(pids);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::system(("rm -f '" + m_dir + "/root/up/'*").c_str());
        ++m_round;
        return ok ? seconds : 0;
    }

    std::string file(const char* name) const { return m_dir + "/" + name; }
    size_t kestoThreads() const { return threadsNow(); }

private:
    static void writeFile(const std::string& path, size_t size) {
        std::string data(size, '\0');
        std::mt19937 random(1);
        for (auto& c : data) c = static_cast<char>(random());
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    void startKesto() {
        auto values = std::make_shared<StorageVolatile>();
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { values->set(key, defaults.getString(key)); });
        m_kestoPort = freeTcpPort();
        values->set("FtpService.listen-port", std::to_string(m_kestoPort));
        values->set("FtpService.password", "benchpass");
        values->set("FtpService.check-pass-delay", "0");
        values->set("FtpService.max-file-size", std::to_string(200 << 20));
        values->set("FtpService.first-data-port", "24100");
        values->set("FtpService.last-data-port", "24180");
        values->set("FtpService.max-client", "0");
        // The fifty "devices" all come from 127.0.0.1: the caps against one
        // hostile address would turn most of them away, as vsftpd's
        // max_per_ip would (its configuration here sets no limit either).
        values->set("FtpService.max-connections-per-address", "0");
        values->set("FtpService.max-pending-logins-per-address", "0");
        values->set("FtpService.max-passive-per-address", "0");
        // For trying other data socket buffers without a rebuild.
        if (const char* buffer = std::getenv("KESTO_BENCH_FTP_DATA_BUFFER")) {
            values->set("FtpService.data-socket-buffer-size", buffer);
        }
        Config::global().reset();
        Config::global().addStorage(values);
        registerFtpProps();
        startActorSystem(Props::props<Root>());
        m_baselineThreads = threadsNow();
        ActorRef server = Actor::actorOf(ActorProps::ftpServer(), rootActor(), "FtpServer", defaultDispatcher());
        ActorRef agent = Actor::actorOf(Props([a = m_arrivals, server]() -> Actor* { return new StandInAgent(a, server); }),
                                        rootActor(), "MainAgent_bench", defaultDispatcher());
        auto create = newMessage(-8);
        create->protocol.mutable_v1()->mutable_gate()->set_create_session(kSession);
        // The service registers -8 at its start; told until it has.
        for (int i = 0; i < 1000; ++i) {
            agent->tell(ActorRef(), create);
            std::unique_lock<std::mutex> guard(m_arrivals->lock);
            if (m_arrivals->changed.wait_for(guard, std::chrono::milliseconds(10), [&] { return m_arrivals->started; })) break;
        }
        m_ready = m_arrivals->started;
    }

    void startVsftpd() {
        const std::string root = m_dir + "/root";
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/up").c_str(), 0755);
        if (passwd* ftp = ::getpwnam("ftp")) {
            if (::chown((root + "/up").c_str(), ftp->pw_uid, ftp->pw_gid) != 0) m_ready = false;
        }
        m_vsftpdPort = freeTcpPort();
        const std::string conf = m_dir + "/vsftpd.conf";
        std::ofstream(conf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << m_vsftpdPort
                            << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                               "anon_upload_enable=YES\nno_anon_password=YES\nanon_root="
                            << root
                            << "\nanon_umask=022\npasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=24200\n"
                               "pasv_max_port=24280\nseccomp_sandbox=NO\nmax_clients=0\nmax_per_ip=0\n"
                               "xferlog_enable=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\n";
        m_vsftpd = spawn({"/usr/sbin/vsftpd", conf});
        // Ready when it accepts.
        for (int i = 0; i < 500; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(m_vsftpdPort));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(fd);
            if (up) return;
            ::poll(nullptr, 0, 10);
        }
        m_ready = false;
    }

    std::string m_dir;
    std::shared_ptr<Arrivals> m_arrivals = std::make_shared<Arrivals>();
    int m_kestoPort = 0;
    int m_vsftpdPort = 0;
    pid_t m_vsftpd = -1;
    bool m_ready = true;
    int m_round = 0;
    size_t m_baselineThreads = 0;

public:
    size_t baselineThreads() const { return m_baselineThreads; }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

// `count` uploads of `file` at once per round, `rounds` rounds per side
// (10, 1 in a smoke run), each side first in every other round.
void runSideBySide(benchmark::State& state, const char* file, int count, double megabytes) {
    Bench& b = bench();
    if (!b.ready()) {
        state.SkipWithError("the FTP server or vsftpd did not start");
        return;
    }
    const int rounds = static_cast<int>(state.range(0));
    std::vector<double> kesto;
    std::vector<double> peer;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double k = 0, v = 0;
            alternated(
                round, [&] { k = b.kestoRound(b.file(file), count); }, [&] { v = b.vsftpdRound(b.file(file), count); });
            if (k <= 0 || v <= 0) {
                state.SkipWithError("an upload failed");
                return;
            }
            kesto.push_back(k);
            peer.push_back(v);
        }
    }
    const double k = median(kesto);
    const double v = median(peer);
    state.counters["kesto_s"] = k;
    state.counters["vsftpd_s"] = v;
    state.counters["kesto_MBps"] = megabytes * count / k;
    state.counters["vsftpd_MBps"] = megabytes * count / v;
    state.counters["time_ratio"] = k / v;  // below 1: the collector was faster
    // Core threads end with their connections: back to the level before the
    // server existed (looked at for 10 s; 2 in a smoke run).
    const auto deadline = Clock::now() + std::chrono::seconds(fullOrSmoke(10, 2));
    while (b.kestoThreads() > b.baselineThreads() && Clock::now() < deadline) ::poll(nullptr, 0, 10);
    state.counters["threads_above_baseline"] = static_cast<double>(b.kestoThreads()) - static_cast<double>(b.baselineThreads());
}

void BM_FtpUpload100MB(benchmark::State& state) {
    runSideBySide(state, "big.bin", 1, 100.0 * 1.048576);
}
BENCHMARK(BM_FtpUpload100MB)->Arg(fullOrSmoke(10, 1))->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FtpUpload50x1MB(benchmark::State& state) {
    runSideBySide(state, "one.bin", 50, 1.048576);
}
BENCHMARK(BM_FtpUpload50x1MB)->Arg(fullOrSmoke(10, 1))->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
