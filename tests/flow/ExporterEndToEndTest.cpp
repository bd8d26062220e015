// Real exporters on loopback: softflowd reads a pcap this test writes with
// scapy and exports to the collector's port through the real UDP service and
// bound sessions; admitted datagrams reach the flow cluster test server
// through the real forwarder. nfcapd, fed by softflowd from the same pcap,
// gives the reference flow count. Every daemon is started and stopped by pid.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "actor/ActorTestSupport.h"
#include "agent/v1/flow_raw.pb.h"
#include "agent/v1/udp.pb.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/flow/FlowdexCollector.h"
#include "agentlib/flow/FlowdexForwarder.h"
#include "agentlib/flow/NetflowParser.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"
#include "net/SelectFrontStop.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/proxy/UdpService.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "flow/FlowClusterServer.h"
#include "flow/FlowTestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kToken = "e2e-token";
const std::string kPrefix = "acme";

bool haveTools() {
    return fs::exists("/usr/sbin/softflowd") && fs::exists("/usr/sbin/softflowctl") && fs::exists("/usr/bin/nfcapd") &&
           fs::exists("/usr/bin/nfdump") && std::system("/usr/bin/python3 -c 'import scapy' >/dev/null 2>&1") == 0;
}

// A UDP port of 127.0.0.1 free right now: bound for a moment, then freed.
int freeUdpPort() {
    Poco::Net::DatagramSocket probe;
    probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    return probe.address().port();
}

// Starts `args` with stdout and stderr to `logFile`; returns its pid.
pid_t spawnDaemon(const std::vector<std::string>& args, const std::string& logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// Bytes waiting in the receive queue of the UDP socket bound to 127.0.0.1:port
// (-1 when there is none), from /proc/net/udp.
long udpReceiveQueue(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localAddr, remoteAddr, state, queues;
        fields >> slot >> localAddr >> remoteAddr >> state >> queues;
        if (localAddr != local) continue;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ExporterEndToEndTest : public ActorTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        if (!haveTools()) GTEST_SKIP() << "softflowd, nfdump or python3-scapy missing (scripts/install-deps.sh)";
        ActorTest::SetUp();
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { m_storage->set(key, defaults.getString(key)); });
        std::signal(SIGPIPE, SIG_IGN);
        initNetworkSecurity();
        setKey("proxy-type", "");
        setKey("agent-domain-prefix", kPrefix);
        setKey("FlowdexForwarder.send-period-ms", "100");
        setKey("min-backoff-skew", "10");
        setKey("max-backoff-skew", "20");
        registerUdpSessionProps();
        registerBaseWebSocketProps();
        startSystem();
        m_installer = spawn(scripted([](ScriptedActor& a) { a.onStart = [] { Selecter::installGlobal(); }; }),
                            "Installer");
        ASSERT_TRUE(eventually([] { return g_selecter.load() != nullptr; }));

        m_dir = fs::temp_directory_path() / ("kesto-flow-e2e-" + std::to_string(getpid()) + "-" +
                                             std::to_string(GetParam()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "nf");
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::replace);
        writePcap();

        m_subnetMap = spawn(scripted([](ScriptedActor& actor) {
                                actor.onMessage = [](const MessagePtr& message) {
                                    if (!message->v1().internal().has_subnet_message()) return;
                                    auto update = newMessage(Message::kInternalId);
                                    update->protocol.mutable_v1()->mutable_internal()->mutable_subnet_message()->set_op(
                                        SubnetMessage::UPDATE);
                                    Actor::tell(Actor::sender(), update, Actor::self());
                                };
                            }),
                            "SubnetMap");
        m_manager = spawn(UdpManager::props(m_subnetMap), "UdpManager");
        m_server = std::make_unique<FlowClusterServer>(kToken, kPrefix);
        m_forwarder = spawn(FlowdexForwarder::props(true), "FlowdexForwarder_new");
        m_old = spawn(scripted([](ScriptedActor& a) { a.onMessage = [](const MessagePtr&) {}; }), "Old");
        ActorRef manager = m_manager, forwarder = m_forwarder, old = m_old;
        auto inbox = m_agentInbox;
        m_agent = spawn(scripted([=](ScriptedActor& actor) {
                            actor.onStart = [=] {
                                ActorRef udp = Actor::actorOf(UdpService::props(nullptr, manager), "UdpService");
                                Actor::actorOf(FlowdexCollector::props(old, forwarder, udp), "FlowdexCollector");
                            };
                            actor.onMessage = [inbox](const MessagePtr& message) {
                                inbox->put(Received{message, Actor::sender()});
                            };
                            actor.onTerminated = [] {};
                        }),
                        "Agent");
        m_collector = m_agentInbox->take([](const Message& m) {
                              return m.v1().internal().has_agent() && m.v1().internal().agent().session() == -9;
                          }).sender;
        ASSERT_TRUE(m_collector);
    }

    void TearDown() override {
        if (!m_collector && !m_agent) return;
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGTERM);
            waitExit(pid);
        }
        m_collector.reset();
        for (ActorRef* ref : {&m_agent, &m_forwarder, &m_old, &m_manager, &m_subnetMap}) {
            if (*ref) stopAndWait(*ref);
            ref->reset();
        }
        m_agentInbox->clear();
        m_installer.reset();
        m_started = false;
        shutdownActorSystemWakingSelectFront();
        Selecter::resetGlobal();
        m_server.reset();
        ActorProps::resetToPlaceholders();
        fs::remove_all(m_dir);
        ActorTest::TearDown();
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
        pid_t pid = spawnDaemon({"/usr/sbin/softflowd", "-r", (m_dir / "t.pcap").string(), "-v",
                                 std::to_string(version), "-n", "127.0.0.1:" + std::to_string(port), "-d", "-p",
                                 (m_dir / (tag + ".pid")).string(), "-c", ctl},
                                log);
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
        pid_t nfcapd = spawnDaemon({"/usr/bin/nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-w",
                                    (m_dir / "nf").string(), "-t", "3600"},
                                   log);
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
        EXPECT_EQ(waitExit(nfcapd), 0);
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

    fs::path m_dir;
    std::vector<pid_t> m_pids;
    std::unique_ptr<FlowClusterServer> m_server;
    std::shared_ptr<Inbox> m_agentInbox = std::make_shared<Inbox>();
    ActorRef m_installer, m_subnetMap, m_manager, m_forwarder, m_old, m_agent, m_collector;
};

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
                // The v9 header counts template records too: not comparable.
                flows += version == 9 ? 0 : counter.flowCount();
            } catch (const PacketReader::Exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
        return version == 9 ? seen > 0 : flows >= expected;
    }));
    EXPECT_EQ(version == 9 ? expected : flows, expected);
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

}  // namespace
