// Real exporters on loopback: softflowd reads a pcap this test writes with
// scapy and exports to the collector's port through the real UDP service and
// bound sessions; admitted datagrams reach the flow cluster test server
// through the real forwarder. nfcapd, fed by softflowd from the same pcap,
// gives the reference flow count. Every daemon is started and stopped by pid.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <chrono>
#include <functional>
#include <thread>

#include "agent/v1/flow_raw.pb.h"
#include "agent/v1/udp.pb.h"
#include "agentlib/flow/FlowdexCollector.h"
#include "agentlib/flow/FlowdexForwarder.h"
#include "agentlib/flow/NetflowParser.h"
#include "agentlib/net/InetAddrText.h"
#include "flow/FlowClusterServer.h"
#include "flow/FlowTestSupport.h"
#include "net/UdpCollectorHarness.h"
#include "SpawnedProgram.h"

namespace {

namespace fs = std::filesystem;

const std::string kToken = "e2e-token";
const std::string kPrefix = "acme";

bool haveTools() {
    return fs::exists("/usr/sbin/softflowd") && fs::exists("/usr/sbin/softflowctl") && fs::exists("/usr/bin/nfcapd") &&
           fs::exists("/usr/bin/nfdump") && std::system("/usr/bin/python3 -c 'import scapy' >/dev/null 2>&1") == 0;
}

std::string runOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The collector with the real UDP service, the real new-cluster forwarder
// and the flow cluster test server.
class ExporterHarness : public UdpCollectorHarness {
protected:
    void SetUp() override {
        if (!haveTools()) GTEST_SKIP() << "softflowd, nfdump or python3-scapy missing (scripts/install-deps.sh)";
        UdpCollectorHarness::SetUp();
        setKey("proxy-type", "");
        setKey("agent-domain-prefix", kPrefix);
        setKey("FlowdexForwarder.send-period-ms", "100");
        setKey("FlowdexCollector.sflow-aggreation-timeout-ms", "300");
        setKey("min-backoff-skew", "10");
        setKey("max-backoff-skew", "20");
        m_dir = m_folder.path();
        fs::create_directories(m_dir / "nf");
        writePcap();

        m_server = std::make_unique<FlowClusterServer>(kToken, kPrefix);
        startCollector(
            FlowdexForwarder::props(true), "FlowdexForwarder_new",
            [](const ActorRef& old, const ActorRef& forwarder, const ActorRef& udp) {
                return FlowdexCollector::props(old, forwarder, udp);
            },
            "FlowdexCollector");
        m_collector = m_agentInbox->take([](const Message& m) {
                              return m.v1().internal().has_agent() && m.v1().internal().agent().session() == -9;
                          }).sender;
        ASSERT_TRUE(m_collector);
    }

    void TearDown() override {
        for (pid_t pid : m_pids) {
            stopProgram(pid);
        }
        m_collector.reset();
        UdpCollectorHarness::TearDown();
        m_server.reset();
    }

    // 40 UDP and 40 TCP flows, one packet each.
    void writePcap() {
        const fs::path script = m_dir / "mk.py";
        std::ofstream(script) << "import sys\n"
                                 "from scapy.all import IP, TCP, UDP, Ether, wrpcap\n"
                                 "pkts = []\n"
                                 "t = 1700000000.0\n"
                                 "for i in range(40):\n"
                                 "    p = Ether()/IP(src='10.0.0.%d' % (i + 1), dst='10.1.0.1')/UDP(sport=10000 + i, "
                                 "dport=53)/('x' * (20 + i))\n"
                                 "    p.time = t + i * 0.01\n"
                                 "    q = Ether()/IP(src='10.2.0.1', dst='10.3.0.%d' % (i + 1))/TCP(sport=20000 + i, "
                                 "dport=80, flags='S')\n"
                                 "    q.time = t + i * 0.01 + 0.005\n"
                                 "    pkts += [p, q]\n"
                                 "wrpcap(sys.argv[1], pkts)\n";
        const std::string command = "/usr/bin/python3 " + script.string() + " " + (m_dir / "t.pcap").string();
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // softflowd reads the pcap only once its control socket has been spoken
    // to; "expire-all" exports every flow. Returns the datagrams it sent.
    int exportPcap(int version, int port, const std::string& tag) {
        int datagrams = -1;
        exportPcapInto(version, port, tag, datagrams);
        return datagrams;
    }

    void exportPcapInto(int version, int port, const std::string& tag, int& datagrams) {
        const std::string ctl = (m_dir / (tag + ".ctl")).string();
        const std::string log = (m_dir / (tag + ".log")).string();
        pid_t pid = spawnProgram({"/usr/sbin/softflowd", "-r", (m_dir / "t.pcap").string(), "-v",
                                 std::to_string(version), "-n", "127.0.0.1:" + std::to_string(port), "-d", "-p",
                                 (m_dir / (tag + ".pid")).string(), "-c", ctl}, ProgramStreams::outputTo(log));
        ASSERT_GT(pid, 0);
        m_pids.push_back(pid);
        // It waits on its control socket between reads: each command lets it
        // go on, and after the end of the file it exports every flow, writes
        // its statistics and ends.
        int status = 0;
        const bool ended = eventually([&] {
            runOutput("/usr/sbin/softflowctl -c " + ctl + " statistics >/dev/null 2>&1");
            return waitpid(pid, &status, WNOHANG) == pid;
        });
        ASSERT_TRUE(ended) << readFile(log);
        m_pids.erase(std::find(m_pids.begin(), m_pids.end(), pid));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string stats = readFile(log);
        auto at = stats.find("Flows exported: 80 ");
        ASSERT_NE(at, std::string::npos) << stats;
        datagrams = std::stoi(stats.substr(stats.find(" in ", at) + 4));
    }

    // nfcapd's flow count for the same export.
    uint64_t referenceCount(int version) {
        const int port = freeUdpPort();
        const std::string log = (m_dir / "nfcapd.log").string();
        pid_t nfcapd = spawnProgram({"/usr/bin/nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-w",
                                    (m_dir / "nf").string(), "-t", "3600"}, ProgramStreams::outputTo(log));
        EXPECT_GT(nfcapd, 0);
        m_pids.push_back(nfcapd);
        EXPECT_TRUE(eventually([&] { return readFile(log).find("Startup") != std::string::npos; }));
        exportPcap(version, port, "ref");
        // Once nfcapd has met the exporter and its socket holds nothing
        // more, every datagram has been read; then it may write its file.
        EXPECT_TRUE(eventually([&] {
            return readFile(log).find("Process_") != std::string::npos && udpReceiveQueue(port) == 0;
        })) << readFile(log);
        ::kill(nfcapd, SIGTERM);
        EXPECT_EQ(waitProgram(nfcapd), 0);
        m_pids.erase(std::find(m_pids.begin(), m_pids.end(), nfcapd));
        std::string stats = runOutput("/usr/bin/nfdump -R " + (m_dir / "nf").string() + " -I 2>&1");
        auto at = stats.find("\nFlows: ");
        if (at == std::string::npos) {
            ADD_FAILURE() << stats;
            return 0;
        }
        return std::stoull(stats.substr(at + 8));
    }

    void configure(int port) {
        auto message = newMessage(-9);
        FlowdexConfig* c = message->protocol.mutable_v1()->mutable_flowdex()->mutable_config();
        c->set_enabled(true);
        c->set_msp_id(77);
        c->set_client_id(5);
        c->set_udp_ports(std::to_string(port));
        c->set_obsolete_connect_retry(0);
        c->set_host("");
        c->set_token("");
        c->set_new_host(m_server->uri());
        c->set_new_token(kToken);
        m_collector->tell(m_agent, message);
    }

    void approve(const std::string& addressBytes) {
        auto message = newMessage(-9);
        FlowdexDeviceStatus* s = message->protocol.mutable_v1()->mutable_flowdex()->mutable_device_status();
        s->set_device_id(4242);
        s->mutable_source_address()->set_addr(addressBytes);
        s->set_status(FlowdexDeviceStatus::APPROVED);
        s->set_max_flows_per_sec(1000000);
        m_collector->tell(m_agent, message);
    }

    fs::path m_dir;  // the harness's scratch folder
    std::vector<pid_t> m_pids;
    std::unique_ptr<FlowClusterServer> m_server;
    ActorRef m_collector;
};

class ExporterEndToEndTest : public ExporterHarness, public ::testing::WithParamInterface<int> {};

TEST_P(ExporterEndToEndTest, SoftflowdThroughCollectorAndForwarderMatchesNfcapd) {
    const int version = GetParam();
    const int port = freeUdpPort();
    configure(port);
    Received bound = m_agentInbox->take([&](const Message& m) {
        return m.v1().flowdex().has_configured() && m.v1().flowdex().configured().bound_port_size() == 1 &&
               m.v1().flowdex().configured().status() == FlowdexConfigured::SENDING;
    });
    ASSERT_TRUE(bound.message);
    ASSERT_EQ(bound.message->v1().flowdex().configured().bound_port(0), uint32_t(port));

    // An unknown exporter: one lookup, nothing forwarded. Every datagram of
    // this run is handled before the verdict: the first makes the record,
    // each later one is dropped by admission with a debug line.
    setLogLevel(7);
    const int firstRun = exportPcap(version, port, "first");
    ASSERT_GT(firstRun, 0);
    Received lookup = m_agentInbox->take(flowdexCase(FlowdexMsg::kDeviceLookup));
    ASSERT_TRUE(lookup.message);
    ASSERT_TRUE(eventually([&] { return m_logger->countContaining("7 Dropping mspId=77") >= size_t(firstRun - 1); }));
    EXPECT_EQ(m_agentInbox->count(flowdexCase(FlowdexMsg::kDeviceLookup)), 0u);
    setLogLevel(6);
    const InetAddr& source = lookup.message->v1().flowdex().device_lookup().source_address();
    EXPECT_EQ(source.addr(), std::string("\x7f\x00\x00\x01", 4));
    EXPECT_FALSE(source.has_port());

    approve(source.addr());
    Received config = m_agentInbox->take(flowdexCase(FlowdexMsg::kDeviceConfig));
    ASSERT_TRUE(config.message);
    EXPECT_EQ(config.message->v1().flowdex().device_config().device_id(), 4242);

    exportPcap(version, port, "second");
    const uint64_t expected = referenceCount(version);
    EXPECT_EQ(expected, 80u);

    // Sum the flows of what reached the cluster until it matches.
    NetflowParser counter;
    uint64_t flows = 0;
    size_t seen = 0;
    ASSERT_TRUE(eventually([&] {
        auto records = m_server->records();
        for (; seen < records.size(); ++seen) {
            const std::string& d = records[seen].flow();
            try {
                counter.parse(reinterpret_cast<const uint8_t*>(d.data()), d.size());
                flows += counter.flowCount();
            } catch (const PacketReader::Exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
        return flows >= expected;
    }));
    EXPECT_EQ(flows, expected);
    EXPECT_TRUE(m_server->problems().empty());

    const FlowRaw first = m_server->records().front();
    EXPECT_EQ(first.msp_id(), 77u);
    EXPECT_EQ(first.client_id(), 5u);
    EXPECT_EQ(first.exporter_id(), 4242u);
    EXPECT_EQ(first.sampling_rate(), 1u);
    EXPECT_FALSE(first.simulated_sampling());
    EXPECT_EQ(first.exporter_src_addr(), "127.0.0.1");
    EXPECT_EQ(first.exporter_dst_port(), uint32_t(port));
    EXPECT_NE(first.exporter_src_port(), 0u);
    EXPECT_NEAR(double(first.ingestion_time()), double(time(nullptr)), 60.0);
    ASSERT_GE(first.flow().size(), 2u);
    EXPECT_EQ((uint8_t(first.flow()[0]) << 8) | uint8_t(first.flow()[1]), version);

    // The same datagrams replayed from other loopback addresses are other
    // exporters: one lookup each, keyed by the address alone.
    if (version != 5) return;
    for (int host = 2; host <= 4; ++host) {
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0." + std::to_string(host), 0), false);
        for (const FlowRaw& r : m_server->records()) {
            sender.sendTo(r.flow().data(), int(r.flow().size()),
                          Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        }
    }
    std::set<std::string> looked;
    for (int i = 0; i < 3; ++i) {
        Received l = m_agentInbox->take(flowdexCase(FlowdexMsg::kDeviceLookup));
        ASSERT_TRUE(l.message);
        looked.insert(toString(l.message->v1().flowdex().device_lookup().source_address()));
    }
    EXPECT_EQ(looked, (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ExporterEndToEndTest, ::testing::Values(5, 9, 10),
                         [](const ::testing::TestParamInfo<int>& info) { return "v" + std::to_string(info.param); });

bool havePmacct() { return fs::exists("/usr/sbin/pmacctd") && fs::exists("/usr/sbin/sfacctd"); }

struct Totals {
    uint64_t packets = 0;
    uint64_t octets = 0;
    bool operator==(const Totals& o) const { return packets == o.packets && octets == o.octets; }
};

std::string protocolName(uint32_t protocol) {
    switch (protocol) {
        case 6: return "tcp";
        case 17: return "udp";
        case 1: return "icmp";
        default: return std::to_string(protocol);
    }
}

uint32_t be32(const std::string& d, size_t at) {
    return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) | (uint32_t(uint8_t(d[at + 2])) << 8) |
           uint8_t(d[at + 3]);
}
uint32_t be16(const std::string& d, size_t at) { return (uint32_t(uint8_t(d[at])) << 8) | uint8_t(d[at + 1]); }
std::string dotted(const std::string& d, size_t at) {
    return std::to_string(uint8_t(d[at])) + "." + std::to_string(uint8_t(d[at + 1])) + "." +
           std::to_string(uint8_t(d[at + 2])) + "." + std::to_string(uint8_t(d[at + 3]));
}

// The flow samples of an sFlow v5 datagram: one packet each at rate 1.
// Counter samples, which pmacctd adds once its run spans their interval,
// count no packet in sfacctd's table.
uint64_t flowSamplesIn(const std::string& d) {
    if (d.size() < 8) return 0;
    size_t at = 8 + (be32(d, 4) == 2 ? 16 : 4) + 12;
    if (d.size() < at + 4) return 0;
    const uint32_t count = be32(d, at);
    at += 4;
    uint64_t flows = 0;
    for (uint32_t i = 0; i < count && d.size() >= at + 8; ++i) {
        const uint32_t format = be32(d, at);
        if (format == 1 || format == 3) ++flows;  // flow sample, expanded flow sample
        at += 8 + be32(d, at + 4);
    }
    return flows;
}

// sfacctd's table as the pmacct client prints it in CSV: flows by
// "src-dst-sport-dport-proto".
std::map<std::string, Totals> parseCsv(const std::string& csv) {
    std::map<std::string, Totals> flows;
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.rfind("SRC_IP", 0) == 0) continue;
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
        if (f.size() != 7) {
            ADD_FAILURE() << line;
            continue;
        }
        Totals& t = flows[f[0] + "-" + f[1] + "-" + f[2] + "-" + f[3] + "-" + f[4]];
        t.packets += std::stoull(f[5]);
        t.octets += std::stoull(f[6]);
    }
    return flows;
}

// pmacct exports sFlow v5 from the pcap; sfacctd counts what it sends, and
// the same datagrams go to the collector, whose aggregated NetFlow v5
// datagrams reach the flow cluster.
class SflowEndToEndTest : public ExporterHarness {
protected:
    // pmacctd's sfprobe plugin reading the pcap and exporting to a socket of
    // the test: the datagrams it sent, in order, once it has ended and the
    // socket holds nothing more.
    std::vector<std::string> exportWithPmacct() {
        Poco::Net::DatagramSocket receiver(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        receiver.setReceiveBufferSize(4 << 20);
        receiver.setReceiveTimeout(Poco::Timespan(0, 100000));
        const fs::path conf = m_dir / "pmacctd.conf";
        std::ofstream(conf) << "daemonize: false\npcap_savefile: " << (m_dir / "t.pcap").string()
                            << "\nplugins: sfprobe\nsfprobe_receiver: 127.0.0.1:" << receiver.address().port()
                            << "\nsfprobe_agentip: 127.0.0.1\nsampling_rate: 1\n";
        const std::string log = (m_dir / "pmacctd.log").string();
        pid_t pid = spawnProgram({"/usr/sbin/pmacctd", "-f", conf.string()}, ProgramStreams::outputTo(log));
        EXPECT_GT(pid, 0);
        m_pids.push_back(pid);
        std::vector<std::string> datagrams;
        std::vector<char> buffer(65536);
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                const int n = receiver.receiveBytes(buffer.data(), int(buffer.size()));
                datagrams.emplace_back(buffer.data(), size_t(n));
                continue;
            } catch (const Poco::TimeoutException&) {
            }
            if (ended && receiver.available() == 0) break;
            int status = 0;
            if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                m_pids.erase(std::find(m_pids.begin(), m_pids.end(), pid));
                // At the end of its capture file pmacctd stops its plugins.
                // When its core meets the stopped plugin before it ends
                // itself (a busy host), it says so and exits with 1, with
                // every sample sent: an end, not a failure.
                const std::string text = readFile(log);
                const bool endOfCapture = text.find("Shutting down on user request") != std::string::npos &&
                                          text.find("no more plugins active") != std::string::npos;
                EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || (WEXITSTATUS(status) == 1 && endOfCapture)))
                    << "wait status " << status << "\n" << text;
            }
        }
        EXPECT_TRUE(ended) << readFile(log);
        return datagrams;
    }

    // sfacctd's flows for the datagrams, by "src-dst-sport-dport-proto": its
    // in-memory table, asked with the pmacct client until it holds every
    // sample sent (one packet each at rate 1).
    //
    // sfacctd reads with the kernel's default socket buffer and hands each
    // datagram to its plugin process: on a busy machine a burst, or the first
    // datagrams while the plugin is still starting, can be lost. The datagrams
    // go in small batches, each once the table holds every sample before it.
    // A shortfall starts over with a new sfacctd: what a table cleared by the
    // client still holds is sfacctd's own business.
    std::map<std::string, Totals> referenceFlows(const std::vector<std::string>& datagrams) {
        std::map<std::string, Totals> flows;
        std::string shortfall;
        for (int attempt = 0; attempt < 4; ++attempt) {
            shortfall = countWithSfacctd(datagrams, attempt, flows);
            if (shortfall.empty()) return flows;
        }
        ADD_FAILURE() << "sfacctd lost samples in every attempt: " << shortfall;
        return flows;
    }

    // One sfacctd fed the datagrams: empty when its table came to hold every
    // sample, else what it held.
    std::string countWithSfacctd(const std::vector<std::string>& datagrams, int attempt,
                                 std::map<std::string, Totals>& flows) {
        const int port = freeUdpPort();
        const std::string run = "sfacctd-" + std::to_string(attempt);
        const fs::path conf = m_dir / (run + ".conf"), pipe = m_dir / (run + ".pipe");
        std::ofstream(conf) << "daemonize: false\nsfacctd_ip: 127.0.0.1\nsfacctd_port: " << port
                            << "\nplugins: memory\nimt_path: " << pipe.string()
                            << "\naggregate: src_host, dst_host, src_port, dst_port, proto\n";
        m_sfacctdLog = (m_dir / (run + ".log")).string();
        pid_t pid = spawnProgram({"/usr/sbin/sfacctd", "-f", conf.string()}, ProgramStreams::outputTo(m_sfacctdLog));
        EXPECT_GT(pid, 0);
        m_pids.push_back(pid);
        const std::string query = "/usr/bin/pmacct -p " + pipe.string() + " -s -O csv 2>/dev/null";
        const bool listening = eventually([&] {
            const std::string text = readFile(m_sfacctdLog);
            return text.find("waiting for sFlow data") != std::string::npos &&
                   text.find("waiting for data on") != std::string::npos;
        });
        std::string shortfall = listening ? "" : "sfacctd did not start: " + readFile(m_sfacctdLog);
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        const Poco::Net::SocketAddress reference("127.0.0.1", static_cast<Poco::UInt16>(port));
        constexpr size_t kBatch = 8;
        uint64_t samples = 0, counted = 0;
        for (size_t first = 0; first < datagrams.size() && shortfall.empty(); first += kBatch) {
            for (size_t i = first; i < std::min(first + kBatch, datagrams.size()); ++i) {
                const std::string& d = datagrams[i];
                sender.sendTo(d.data(), int(d.size()), reference);
                samples += flowSamplesIn(d);
            }
            const bool held = eventually(
                [&] {
                    flows = parseCsv(runOutput(query));
                    counted = 0;
                    for (auto& [key, t] : flows) counted += t.packets;
                    return counted >= samples;
                },
                std::chrono::seconds(15), std::chrono::milliseconds(20));
            if (!held) {
                shortfall = "attempt " + std::to_string(attempt) + " held " + std::to_string(counted) + " of the " +
                            std::to_string(samples) + " samples sent in datagrams 1-" +
                            std::to_string(std::min(first + kBatch, datagrams.size())) + "\n" +
                            readFile(m_sfacctdLog);
            }
        }
        ::kill(pid, SIGINT);
        int status = 0;
        if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            ::kill(pid, SIGKILL);
            waitProgram(pid);
        }
        m_pids.erase(std::find(m_pids.begin(), m_pids.end(), pid));
        return shortfall;
    }

    std::string m_sfacctdLog;
};

TEST_F(SflowEndToEndTest, PmacctSamplesReachTheClusterAsAggregatedV5DatagramsMatchingSfacctd) {
    if (!havePmacct()) GTEST_SKIP() << "pmacct missing (scripts/install-deps.sh)";
    const int port = freeUdpPort();
    configure(port);
    ASSERT_TRUE(m_agentInbox
                    ->take([&](const Message& m) {
                        return m.v1().flowdex().has_configured() && m.v1().flowdex().configured().bound_port_size() == 1;
                    })
                    .message);

    const std::vector<std::string> datagrams = exportWithPmacct();
    ASSERT_FALSE(datagrams.empty());
    const std::map<std::string, Totals> reference = referenceFlows(datagrams);
    ASSERT_FALSE(reference.empty()) << readFile(m_sfacctdLog);
    uint64_t referencePackets = 0;
    for (auto& [key, t] : reference) referencePackets += t.packets;

    // The first datagram makes the device record and asks the cloud.
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    const Poco::Net::SocketAddress collector("127.0.0.1", static_cast<Poco::UInt16>(port));
    sender.sendTo(datagrams[0].data(), int(datagrams[0].size()), collector);
    Received lookup = m_agentInbox->take(flowdexCase(FlowdexMsg::kDeviceLookup));
    ASSERT_TRUE(lookup.message);
    approve(lookup.message->v1().flowdex().device_lookup().source_address().addr());
    Received config = m_agentInbox->take(flowdexCase(FlowdexMsg::kDeviceConfig));
    ASSERT_TRUE(config.message);
    for (const std::string& d : datagrams) sender.sendTo(d.data(), int(d.size()), collector);
    Received sflow = m_agentInbox->take(flowdexCase(FlowdexMsg::kDeviceConfig));
    ASSERT_TRUE(sflow.message);
    EXPECT_EQ(sflow.message->v1().flowdex().device_config().data_type(), FlowdexDeviceConfiguration::SFLOW);

    // Every flush sends 1,464-byte v5 datagrams; a conversation cut by a
    // flush arrives in two, so flows are summed by key.
    std::map<std::string, Totals> flows;
    uint64_t packets = 0;
    size_t seen = 0;
    ASSERT_TRUE(eventually([&] {
        auto records = m_server->records();
        for (; seen < records.size(); ++seen) {
            const std::string& d = records[seen].flow();
            EXPECT_EQ(d.size(), 1464u);
            if (d.size() != 1464u) continue;
            EXPECT_EQ(be16(d, 0), 5u);
            const uint32_t count = be16(d, 2);
            EXPECT_LE(count, 30u);
            for (uint32_t i = 0; i < count && i < 30; ++i) {
                const size_t r = 24 + 48 * i;
                const std::string key = dotted(d, r) + "-" + dotted(d, r + 4) + "-" + std::to_string(be16(d, r + 32)) +
                                        "-" + std::to_string(be16(d, r + 34)) + "-" + protocolName(uint8_t(d[r + 38]));
                Totals& t = flows[key];
                t.packets += be32(d, r + 16);
                t.octets += be32(d, r + 20);
                packets += be32(d, r + 16);
            }
        }
        return packets >= referencePackets;
    }));
    EXPECT_EQ(flows.size(), reference.size());
    // sfacctd counts whole frames; a v5 record built from a sample counts
    // from the IP header on (TCP), or the UDP length: the frame less the 4
    // stripped bytes, the 14 of Ethernet and, for UDP, the 20 of IPv4.
    for (auto& [key, t] : reference) {
        auto it = flows.find(key);
        if (it == flows.end()) {
            ADD_FAILURE() << "missing flow " << key;
            continue;
        }
        const uint64_t perPacket = 4 + 14 + (key.size() > 4 && key.substr(key.size() - 4) == "-udp" ? 20 : 0);
        EXPECT_EQ(it->second.packets, t.packets) << key;
        EXPECT_EQ(it->second.octets, t.octets - t.packets * perPacket) << key;
    }
    EXPECT_TRUE(m_server->problems().empty());
    EXPECT_EQ(m_server->records().front().exporter_src_addr(), "127.0.0.1");
}

}  // namespace
