// Port probes and the SMB probe in a private network namespace. A small
// driver with its own main, not a Google Benchmark: each measure is a whole
// exchange with the kernel or a peer.
//
//   bench/scan/setup.sh             (installs nmap, the port scan reference)
//   build/bench/bench/bench_scan_probe [runs] [smb]   (smb: the SMB measures only)
//
// 1. port_scan of 1,000 refused loopback ports, alternating with
//    `nmap -sT -p <the same ports> 127.0.0.1` from the same namespace.
// 2. 1,000 UDP probes of closed loopback ports started at once (3 retries,
//    500 ms each, as the defaults): time until the last answer.
// 3. The SMB probe against a local smbd (SMB1 floor): p50 of sequential
//    probes, then 100 probes at once with the process's thread count watched.
// 4. The same against a server that answers from memory without forking.

#include <dirent.h>
#include <unistd.h>

#include <Poco/Net/ServerSocket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/scan/PrivateNetwork.h"
#include "../../tests/scan/SambaServer.h"
#include "../support/BenchTiming.h"
#include "../net/session_bench_support.h"
#include "agentlib/actor/Future.h"
#include "agentlib/scan/PortProbes.h"
#include "agentlib/scan/SmbDiscoveryProbe.h"
#include "smb_answering_server.h"
#include "smb_reference_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPorts = 1000;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

InetAddr loopback() {
    InetAddr address;
    address.set_addr(std::string("\x7f\x00\x00\x01", 4));
    return address;
}

// 1,000 ports nothing listens on: the namespace is new, so every port
// above 20000 is free.
std::vector<int> refusedPorts() {
    std::vector<int> ports;
    for (int i = 0; i < kPorts; ++i) ports.push_back(20000 + i);
    return ports;
}

int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

void portScan(int runs) {
    NmapPortScan scan;
    *scan.mutable_address() = loopback();
    std::string list;
    for (int port : refusedPorts()) {
        scan.add_ports(port);
        list += (list.empty() ? "" : ",") + std::to_string(port);
    }
    bool haveNmap = runProgram({"nmap", "--version"}, ProgramStreams::quiet()) == 0;
    std::vector<double> ours, nmap;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        MessagePtr answer = PortProbes::portMany(1, scan, NmapPortScanResult(), 0)->result(600000);
        ours.push_back(seconds(start));
        if (answer->v1().nmap().port_scan_result().ports_size() != 0) std::printf("run %d: ports found open\n", run);
        if (haveNmap) {
            start = Clock::now();
            runProgram({"nmap", "-n", "-Pn", "-sT", "-p", list, "127.0.0.1"}, ProgramStreams::quiet());
            nmap.push_back(seconds(start));
        }
        std::printf("port_scan run %d: %.4f s (%.0f ports/s)%s\n", run, ours.back(), kPorts / ours.back(),
                    haveNmap ? (", nmap -sT " + std::to_string(nmap.back()) + " s").c_str() : ", no nmap");
    }
    std::printf("port_scan median: %.4f s = %.0f ports/s", median(ours), kPorts / median(ours));
    if (haveNmap) std::printf("; nmap -sT median %.4f s, ratio ours/nmap %.2f", median(nmap), median(ours) / median(nmap));
    std::printf("\n");
}

void udpClosed(int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        std::vector<std::shared_ptr<Future>> probes;
        auto start = Clock::now();
        for (int port : refusedPorts()) probes.push_back(PortProbes::portOneUdp(1, loopback(), port, 3));
        int closed = 0;
        for (auto& probe : probes) {
            const NmapPortResult& result = probe->result(600000)->v1().nmap().port_result();
            closed += result.success() && !result.open();
        }
        times.push_back(seconds(start));
        std::printf("udp run %d: %d probes, %d closed, all answered in %.4f s\n", run, kPorts, closed, times.back());
    }
    std::printf("udp closed-port probes median: %.4f s for %d\n", median(times), kPorts);
}

// True once no connection to port 445 is left but the listener and closed
// ones (/proc/thread-self/net/tcp of this namespace): smbd forks a child per
// connection, so probes that gave up leave it work that the next measure
// would otherwise pay for.
bool smbdIdle() {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        bool smb = local.size() > 5 && local.substr(local.size() - 4) == "01BD";
        if (smb && state != "0A" && state != "06") return false;
    }
    return true;
}

void waitSmbdIdle() {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!smbdIdle() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

double percentile(std::vector<double> values, int percent) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() * percent / 100];
}

bool probeAnswered(int id, const InetAddr& host, long timeoutMs) {
    return smbDiscovery(id, host)->result(timeoutMs)->v1().nmap().result().hosts().scripts_size() == 1;
}

// 100 probes at once with the process's thread count watched: every wait is
// a readiness request, so no dispatcher thread may block on a probe.
void concurrentProbes(const char* peer, const InetAddr& host) {
    int before = threadCount();
    std::atomic<int> most{before};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            int now = threadCount();
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::shared_ptr<Future>> probes;
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) probes.push_back(smbDiscovery(i + 1, host));
    int found = 0;
    for (auto& probe : probes) found += probe->result(120000)->v1().nmap().result().hosts().scripts_size() == 1;
    double wall = seconds(start);
    done = true;
    watcher.join();
    std::printf("%s concurrent: 100 probes, %d answered with a script, %.3f s; threads before %d, at most %d "
                "(watcher thread included)\n",
                peer, found, wall, before, most.load());
}

InetAddr smbHost() {
    InetAddr host = loopback();
    host.set_mask(32);
    return host;
}

void smb(int runs) {
    std::string problem;
    std::unique_ptr<SambaServer> samba = SambaServer::start(true, problem);
    if (!samba) {
        std::printf("smb: skipped (%s)\n", problem.c_str());
        return;
    }
    InetAddr host = smbHost();
    // Alternating with the reference client, so both see the same load.
    std::vector<double> latencies, reference;
    int failures = 0, referenceFailures = 0;
    for (int i = 0; i < runs * 40; ++i) {
        auto start = Clock::now();
        failures += !probeAnswered(1, host, 60000);
        latencies.push_back(seconds(start) * 1000);
        start = Clock::now();
        referenceFailures += !SmbReferenceClient::exchange();
        reference.push_back(seconds(start) * 1000);
    }
    std::printf("smb sequential: %zu probes, p50 %.2f ms, p90 %.2f ms, failures %d\n", latencies.size(),
                percentile(latencies, 50), percentile(latencies, 90), failures);
    std::printf("smb reference client (blocking, same bytes): p50 %.2f ms, p90 %.2f ms, failures %d\n",
                percentile(reference, 50), percentile(reference, 90), referenceFailures);

    waitSmbdIdle();
    concurrentProbes("smb", host);

    // smbd's own capacity for 100 connections at once: 100 blocking
    // reference clients on threads of their own.
    waitSmbdIdle();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) clients.emplace_back([&answered] { answered += SmbReferenceClient::exchange(); });
    for (std::thread& client : clients) client.join();
    std::printf("smb reference concurrent: 100 blocking clients, %d answered, %.3f s\n", answered.load(),
                seconds(start));
}

// The same probes against a server that answers from memory: what the probe
// itself costs once the peer does not fork per connection.
void smbWithoutFork(int runs) {
    SmbAnsweringServer server;
    InetAddr host = smbHost();
    std::vector<double> latencies;
    int failures = 0;
    for (int i = 0; i < runs * 40; ++i) {
        auto start = Clock::now();
        failures += !probeAnswered(1, host, 60000);
        latencies.push_back(seconds(start) * 1000);
    }
    std::printf("smb without fork, sequential: %zu probes, p50 %.2f ms, p90 %.2f ms, failures %d\n",
                latencies.size(), percentile(latencies, 50), percentile(latencies, 90), failures);
    concurrentProbes("smb without fork", host);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    bool smbOnly = argc > 2 && std::string(argv[2]) == "smb";
    if (geteuid() != 0) {
        std::printf("skipped: needs root for a network namespace\n");
        return 0;
    }
    std::string problem;
    std::unique_ptr<PrivateNetwork> network = PrivateNetwork::enter(problem);
    if (!network) {
        std::printf("skipped: %s\n", problem.c_str());
        return 0;
    }
    {
        SessionBenchSystem system;
        system.start();
        if (!smbOnly) {
            portScan(runs);
            udpClosed(runs);
        }
        smb(runs);
        smbWithoutFork(runs);
    }
    std::printf("cores %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}
