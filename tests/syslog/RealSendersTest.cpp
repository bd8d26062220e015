// Syslog collection end to end on loopback: real senders (logger, rsyslogd
// as a relay, syslog-ng with its own source address, datagrams from other
// 127.0.0.x addresses), the real UDP service and listeners, the session, the
// new-cluster forwarder and the test cloud as the syslog cluster over TLS.

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "net/FrameDecoding.h"
#include "SpawnedProgram.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/syslog/RavlinForwarder.h"
#include "agentlib/syslog/RavlinService.h"
#include "agentlib/syslog/SyslogProps.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/TestCertificates.h"
#include "net/UdpCollectorHarness.h"

namespace fs = std::filesystem;
using syslog::v1::forwarder::ForwarderMessage;

namespace {

constexpr int kSyslogPort = 5514;
constexpr int kRelayPort = 5515;
const std::string kSyslogNgRoot = "/opt/kesto-peers/syslog-ng";

InetAddr loopback(int last) {
    InetAddr address;
    address.set_addr(std::string{127, 0, 0, char(last)});
    return address;
}

class RealSendersTest : public UdpCollectorHarness {
protected:
    void SetUp() override {
        UdpCollectorHarness::SetUp();
        ASSERT_TRUE(cloudsim::trustSharedCaInVerifyingContext());
        registerSyslogProps();
        setKey("RavlinCollector.udp-ports", std::to_string(kSyslogPort));
        setKey("RavlinForwarder.send-period-ms", "100");
        setKey("min-backoff-skew", "0");
        setKey("max-backoff-skew", "10");
        setKey("Ravlin.device-stats-interval-ms", "200");
        setKey("Ravlin.log-state-interval-ms", "200");
        setKey("agent-id", "agent-5");
        setKey("agent-domain-prefix", "acme");
        setKey("domain-prefix", "acme");
        m_report = std::make_shared<CapturingLogger>();
        setChannelLogger(LogChannel::Syslog, m_report);
        setLogLevel(7);
        m_dir = m_folder.path().string();
    }

    void TearDown() override {
        m_peers.clear();  // each stopped by its pid
        m_service.reset();
        m_session.reset();
        UdpCollectorHarness::TearDown();
        setChannelLogger(LogChannel::Syslog, nullptr);
    }

    void startCollector() {
        UdpCollectorHarness::startCollector(
            RavlinForwarder::props(true), "RavlinForwarder_new",
            [](const ActorRef& old, const ActorRef& forwarder, const ActorRef& udp) {
                return RavlinService::props(old, forwarder, udp);
            },
            "RavlinService");
        m_service = m_agentInbox->take(isAddEndpoint(RavlinService::kEndpointId)).sender;
        ASSERT_TRUE(m_service);
        auto create = newMessage(RavlinService::kEndpointId);
        create->protocol.mutable_v1()->mutable_gate()->set_create_session(21);
        m_service->tell(m_agent, create);
        m_session = m_agentInbox->take(isAddEndpoint(21)).sender;
        ASSERT_TRUE(m_session);
        m_agentInbox->take([](const Message& m) { return m.v1().ravlin().has_connected(); });
    }

    void tellSession(const std::function<void(RavlinMsg&)>& fill) {
        auto message = newMessage(21);
        fill(*message->protocol.mutable_v1()->mutable_ravlin());
        m_session->tell(ActorRef(), message);
    }

    void enable(bool on, const std::string& host) {
        tellSession([&](RavlinMsg& m) {
            RavlinConfig* c = m.mutable_config();
            c->set_enabled(on);
            c->set_msp_id(5);
            c->set_client_id(6);
            c->set_host(host);
            c->set_token("cluster-token");
        });
    }

    void device(int64_t id, int last, int filterMask = 0) {
        tellSession([&](RavlinMsg& m) {
            RavlinDeviceStatus* s = m.mutable_device_status();
            s->set_device_id(id);
            *s->add_source_address() = loopback(last);
            s->set_status(RavlinDeviceStatus::APPROVED);
            if (filterMask) s->mutable_severity_filter()->set_debug(filterMask & 0x80);
        });
    }

    // Every record the cluster received so far, decoded.
    static std::vector<ForwarderMessage> records(const std::vector<cloudsim::ConnectionRecord>& connections,
                                                 bool* framesGood = nullptr) {
        std::vector<ForwarderMessage> all;
        for (const auto& connection : connections) {
            for (const auto& frame : connection.dataFrames()) {
                DecodedFrame decoded = decodeFrame(frame.payload);
                if (framesGood && !(decoded.gzipComplete && decoded.recordsWhole)) *framesGood = false;
                all.insert(all.end(), decoded.records.begin(), decoded.records.end());
            }
        }
        return all;
    }

    static void sendFrom(const std::string& sourceIp, const std::string& payload) {
        sendDatagram(sourceIp, kSyslogPort, payload);
    }

    std::shared_ptr<CapturingLogger> m_report;
    std::vector<std::unique_ptr<SpawnedProgram>> m_peers;
    ActorRef m_service, m_session;
    std::string m_dir;
};

TEST_F(RealSendersTest, LoggerRsyslogAndSyslogNgReachTheClusterAsForwarded) {
    if (access("/usr/bin/logger", X_OK) != 0 || access("/usr/sbin/rsyslogd", X_OK) != 0) {
        GTEST_SKIP() << "logger or rsyslogd missing: run scripts/install-deps.sh";
    }
    const bool haveSyslogNg = access((kSyslogNgRoot + "/usr/sbin/syslog-ng").c_str(), X_OK) == 0;
    cloudsim::CloudSimOptions options;
    options.tls = true;
    cloudsim::CloudSim cluster(options);
    cluster.setSecret("cluster-token");
    cluster.setEcho(false);
    startCollector();

    device(100, 1);
    device(200, 3);
    device(300, 2, 0x80);  // drops debug
    enable(true, "wss://127.0.0.1:" + std::to_string(cluster.port()) + "/syslog/ingest");
    ASSERT_TRUE(m_logger->waitForLine("bound to 0.0.0.0:" + std::to_string(kSyslogPort)));

    // logger at every severity, both formats.
    const char* severities[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    for (int s = 0; s < 8; ++s) {
        const std::string p = std::string("user.") + severities[s];
        ASSERT_EQ(runProgram({"/usr/bin/logger", "-d", "-n", "127.0.0.1", "-P", std::to_string(kSyslogPort), "-p", p,
                           "--rfc3164", "kesto-3164-" + std::to_string(s)}),
                  0);
        ASSERT_EQ(runProgram({"/usr/bin/logger", "-d", "-n", "127.0.0.1", "-P", std::to_string(kSyslogPort), "-p", p,
                           "--rfc5424", "kesto-5424-" + std::to_string(s)}),
                  0);
    }

    // rsyslogd as a relay: imudp in, omfwd to the collector.
    {
        std::ofstream conf(m_dir + "/rsyslog.conf");
        conf << "global(workDirectory=\"" << m_dir << "\")\n"
             << "module(load=\"imudp\")\n"
             << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << kRelayPort << "\")\n"
             << "*.* action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" << kSyslogPort << "\" protocol=\"udp\")\n";
    }
    m_peers.push_back(std::make_unique<SpawnedProgram>(std::vector<std::string>{
        "/usr/sbin/rsyslogd", "-n", "-f", m_dir + "/rsyslog.conf", "-i", m_dir + "/rsyslog.pid"}));
    ASSERT_GT(m_peers.back()->pid(), 0);
    ASSERT_TRUE(eventually([] { return udpPortBound(kRelayPort); }));
    ASSERT_EQ(runProgram({"/usr/bin/logger", "-d", "-n", "127.0.0.1", "-P", std::to_string(kRelayPort), "-p",
                       "local0.warning", "--rfc3164", "kesto-via-rsyslog"}),
              0);

    // syslog-ng with its own source address.
    if (haveSyslogNg) {
        {
            std::ofstream conf(m_dir + "/syslog-ng.conf");
            conf << "@version: 3.38\n"
                 << "source s_in { unix-dgram(\"" << m_dir << "/in.sock\"); };\n"
                 << "destination d_collector { network(\"127.0.0.1\" port(" << kSyslogPort
                 << ") transport(\"udp\") localip(\"127.0.0.3\")); };\n"
                 << "log { source(s_in); destination(d_collector); };\n";
        }
        ProgramStreams streams;
        streams.environment = {"LD_LIBRARY_PATH=" + kSyslogNgRoot + "/usr/lib/syslog-ng"};
        m_peers.push_back(std::make_unique<SpawnedProgram>(
            std::vector<std::string>{kSyslogNgRoot + "/usr/sbin/syslog-ng", "-F", "-f", m_dir + "/syslog-ng.conf",
                                     "-p", m_dir + "/syslog-ng.pid", "-R", m_dir + "/syslog-ng.persist", "-c",
                                     m_dir + "/syslog-ng.ctl", "--module-path=" + kSyslogNgRoot + "/usr/lib/syslog-ng/3.38"},
            streams));
        ASSERT_GT(m_peers.back()->pid(), 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(m_dir + "/in.sock"); }));
        ASSERT_EQ(runProgram({"/usr/bin/logger", "-u", m_dir + "/in.sock", "-p", "daemon.err", "kesto-via-syslog-ng"}), 0);
    }

    // Our own datagrams: two source ports of one device, awkward payloads, an
    // unknown source.
    const std::string withNul("<11>nul\0inside\n", 15);
    const std::string large = "<14>" + std::string(65507 - 4, 'x');
    sendFrom("127.0.0.2", withNul);
    sendFrom("127.0.0.2", "<15>debug, filtered");
    sendFrom("127.0.0.2", "no pri at all");
    sendFrom("127.0.0.2", "<999>");
    sendFrom("127.0.0.2", large);
    sendFrom("127.0.0.9", "<14>who am I");
    sendFrom("127.0.0.9", "<14>still unknown");

    auto logsWith = [](const std::vector<ForwarderMessage>& all, const std::string& part) {
        std::vector<syslog::v1::forwarder::LogRaw> found;
        for (const auto& r : all) {
            if (r.has_log_raw() && r.log_raw().log().find(part) != std::string::npos) found.push_back(r.log_raw());
        }
        return found;
    };
    auto statsTotals = [](const std::vector<ForwarderMessage>& all) {
        std::map<uint64_t, std::array<int64_t, 5>> totals;
        for (const auto& r : all) {
            if (!r.has_device_stats()) continue;
            auto& t = totals[r.device_stats().exporter_id()];
            for (int n = 0; n < r.device_stats().device_statistics_size() && n < 5; ++n) {
                t[n] += r.device_stats().device_statistics(n).value();
            }
        }
        return totals;
    };
    const bool arrived = cluster.waitFor(
        [&](const std::vector<cloudsim::ConnectionRecord>& connections) {
            auto all = records(connections);
            if (logsWith(all, "kesto-").size() < 16 + 1 + (haveSyslogNg ? 1 : 0)) return false;
            auto totals = statsTotals(all);
            // The unknown sender's event may come in a later frame than the
            // statistics.
            const bool unknownReported = std::any_of(all.begin(), all.end(), [](const auto& r) {
                return r.has_event() && r.event().device_unknown().exporter_src_addr() == "127.0.0.9";
            });
            return totals[300][0] == 5 && totals[100][0] >= 17 && unknownReported;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(arrived);

    const auto connections = cluster.connections();
    bool framesGood = true;
    const auto all = records(connections, &framesGood);
    EXPECT_TRUE(framesGood);

    // The connection: TLS, the headers, the signed credential.
    ASSERT_GE(connections.size(), 1u);
    const auto& first = connections.front();
    EXPECT_TRUE(first.upgraded);
    EXPECT_EQ(first.path, "/syslog/ingest");
    EXPECT_EQ(first.header("x-version"), "v2");
    EXPECT_EQ(first.header("x-agent-id"), "agent-5");
    EXPECT_EQ(first.header("Kesto-Tenant-Domain-Prefix"), "acme");
    EXPECT_TRUE(first.tokenValid) << first.tokenProblem;

    // logger: every severity, PRI kept.
    for (int s = 0; s < 8; ++s) {
        for (const char* format : {"kesto-3164-", "kesto-5424-"}) {
            auto found = logsWith(all, format + std::to_string(s));
            ASSERT_EQ(found.size(), 1u) << format << s;
            EXPECT_EQ(found[0].log().rfind("<" + std::to_string(8 + s) + ">", 0), 0u) << found[0].log();
            EXPECT_EQ(found[0].exporter_src_addr(), "127.0.0.1");
            EXPECT_EQ(found[0].exporter_id(), 100u);
            EXPECT_EQ(found[0].msp_id(), 5u);
            EXPECT_EQ(found[0].client_id(), 6u);
        }
    }
    auto relayed = logsWith(all, "kesto-via-rsyslog");
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].log().rfind("<132>", 0), 0u) << relayed[0].log();
    EXPECT_EQ(relayed[0].exporter_id(), 100u);
    if (haveSyslogNg) {
        auto viaNg = logsWith(all, "kesto-via-syslog-ng");
        ASSERT_EQ(viaNg.size(), 1u);
        EXPECT_EQ(viaNg[0].exporter_src_addr(), "127.0.0.3");
        EXPECT_EQ(viaNg[0].exporter_id(), 200u);
        EXPECT_EQ(viaNg[0].log().rfind("<27>", 0), 0u) << viaNg[0].log();
    }

    // Our own: byte-identical, the debug one filtered.
    std::multiset<std::string> fromTwo;
    for (const auto& r : all) {
        if (r.has_log_raw() && r.log_raw().exporter_id() == 300u) fromTwo.insert(r.log_raw().log());
    }
    // "<999>" is severity 7, which the device drops.
    EXPECT_EQ(fromTwo, (std::multiset<std::string>{withNul, "no pri at all", large}));
    const auto totals = statsTotals(all);
    EXPECT_EQ(totals.at(300), (std::array<int64_t, 5>{5, 3, 0, 2, 0}));
    for (const auto& r : all) {
        if (!r.has_device_stats()) continue;
        ASSERT_EQ(r.device_stats().device_statistics_size(), 5);
        int64_t others = 0;
        for (int n = 1; n < 5; ++n) others += r.device_stats().device_statistics(n).value();
        EXPECT_EQ(r.device_stats().device_statistics(0).value(), others);
    }

    // The unknown sender: one event at once, none more within its interval.
    int unknownEvents = 0;
    for (const auto& r : all) {
        if (r.has_event() && r.event().device_unknown().exporter_src_addr() == "127.0.0.9") ++unknownEvents;
    }
    EXPECT_EQ(unknownEvents, 1);

    EXPECT_TRUE(m_report->waitForLine("--- Session Report ---"));
    EXPECT_TRUE(m_report->waitForLine("--- Forwarder Report ---\nCluster: New\nConnection State: Connected\n"));

    // Off unbinds: the session's bound session for the port ends (the
    // shared listener itself lives on until its idle time-out).
    enable(false, "");
    EXPECT_TRUE(m_logger->waitForLine("terminated UdpBound" + std::to_string(kSyslogPort) + "Session-1001"));
}

// The cloud names 10069 where a device expects TFTP's 69.
TEST_F(RealSendersTest, MappedPortIsBoundAsItsPlatformPort) {
    if (geteuid() != 0) GTEST_SKIP() << "binding port 69 needs root";
    setKey("RavlinCollector.udp-ports", "10069");
    startCollector();
    enable(true, "");
    ASSERT_TRUE(m_logger->waitForLine("bound to 0.0.0.0:69"));
    EXPECT_TRUE(udpPortBound(69));
    enable(false, "");
    EXPECT_TRUE(m_logger->waitForLine("terminated UdpBound69Session-1001"));
}

}  // namespace
