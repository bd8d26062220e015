// The discovery scan worker and the multi-target ping worker against a
// stand-in pinger: sweeps, retries, answers and refusals.

#include <gtest/gtest.h>

#include <set>

#include "agentlib/core/LogChannels.h"
#include "agentlib/scan/NmapMultiPingWorker.h"
#include "agentlib/scan/NmapScanWorker.h"
#include "scan/FakePingerSupport.h"

namespace {

NmapPingResult::StatusType onlineIn(const std::set<std::string>& live, const std::string& address, int) {
    return live.count(address) ? NmapPingResult::ONLINE : NmapPingResult::OFFLINE;
}

std::vector<std::string> hostsOf(const Message& answer) {
    std::vector<std::string> hosts;
    for (const Host& host : answer.v1().nmap().result().hosts().hosts()) hosts.push_back(addrText(host.address()));
    return hosts;
}

class ScanWorkerTest : public ScanActorTest {
protected:
    void SetUp() override {
        ScanActorTest::SetUp();
        startSystem();
        m_session = inbox("Session", m_answers);
        m_subnetMap = inbox("SubnetMap", m_mapInbox);
        m_agent = keep(spawn(scripted([](ScriptedActor&) {}), "MainAgent_test"));
    }
    void TearDown() override {
        m_session.reset();
        m_subnetMap.reset();
        m_agent.reset();
        ScanActorTest::TearDown();
    }

    // Runs one scan to its answer with the stand-in pinger.
    Received scan(const NmapScan& request, PingRule rule, int id = 7) {
        ActorRef pinger = keep(spawn(fakePinger(std::move(rule), m_counts, m_seen), "NmapScanManager"));
        ActorRef worker = spawn(NmapScanWorker::props(pinger, m_subnetMap, m_agent), "NmapScanWorker7");
        worker->tell(m_session, scanMessage(id, request));
        Received answer = m_answers->take(isScanAnswer);
        EXPECT_TRUE(answer.message) << "no answer";
        return answer;
    }

    std::shared_ptr<Inbox> m_answers = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_mapInbox = std::make_shared<Inbox>();
    std::shared_ptr<std::vector<std::string>> m_seen = std::make_shared<std::vector<std::string>>();
    ActorRef m_session;
    ActorRef m_subnetMap;
    ActorRef m_agent;
};

TEST_F(ScanWorkerTest, FindsTheLiveHostsAndRetriesOnlyTheSilentOnes) {
    std::set<std::string> live{"10.9.8.5", "10.9.8.200", "10.9.8.9"};
    // .77 answers only in the second sweep.
    Received answer = scan(discovery("10.9.8.0", 24, 24), [&](const std::string& a, int attempt) {
        if (a == "10.9.8.77") return attempt == 2 ? NmapPingResult::ONLINE : NmapPingResult::OFFLINE;
        if (a == "10.9.8.100") return NmapPingResult::FAILED;
        return onlineIn(live, a, attempt);
    });
    ASSERT_TRUE(answer.message);
    EXPECT_EQ(answer.message->id, 7);
    EXPECT_EQ(hostsOf(*answer.message), (std::vector<std::string>{"10.9.8.5", "10.9.8.9", "10.9.8.200", "10.9.8.77"}));
    EXPECT_EQ(addrText(answer.message->v1().nmap().result().subnet()), "10.9.8.0");
    EXPECT_FALSE(answer.message->v1().nmap().result().has_interface());
    EXPECT_EQ(m_counts->of("10.9.8.5"), 1);
    EXPECT_EQ(m_counts->of("10.9.8.77"), 2);
    EXPECT_EQ(m_counts->of("10.9.8.100"), 2);
    EXPECT_EQ(m_counts->of("10.9.8.1"), 2);
    EXPECT_EQ(m_counts->of("10.9.8.0"), 0);
    EXPECT_EQ(m_counts->of("10.9.8.255"), 0);
    EXPECT_EQ(m_counts->total(), 254 + 251);
    // Ascending order, default time-out and echo only.
    ASSERT_FALSE(m_seen->empty());
    EXPECT_EQ(m_seen->front(), "10.9.8.1 t3000 m1");
    EXPECT_EQ((*m_seen)[253], "10.9.8.254 t3000 m1");

    // The subnet map heard of the scan with the original mask and the agent.
    Received told = m_mapInbox->take([](const Message& m) { return m.v1().nmap().has_scan(); });
    ASSERT_TRUE(told.message);
    EXPECT_EQ(toString(told.message->v1().nmap().scan().subnet()), "10.9.8.0/24");
    ASSERT_EQ(told.message->actors.size(), 1u);
    EXPECT_EQ(told.message->actors[0], m_agent);
}

TEST_F(ScanWorkerTest, TriesAndSubnetMapMask) {
    setKey("ScanService.default-scan-tries", "0");
    NmapScan request = discovery("192.168.1.64", 26, 24);
    request.set_interface("eth1");
    Received answer = scan(request, [](const std::string&, int) { return NmapPingResult::OFFLINE; });
    ASSERT_TRUE(answer.message);
    EXPECT_TRUE(hostsOf(*answer.message).empty());
    EXPECT_EQ(answer.message->v1().nmap().result().interface(), "eth1");
    EXPECT_EQ(m_counts->total(), 64);  // one sweep; .64 to .127 are all hosts of the /24
    Received told = m_mapInbox->take([](const Message& m) { return m.v1().nmap().has_scan(); });
    EXPECT_EQ(toString(told.message->v1().nmap().scan().subnet()), "192.168.1.64/24");
}

struct RefusedCase {
    const char* name;
    std::function<void(NmapScan&)> spoil;
    bool mapTold;
};

class ScanWorkerRefusals : public ScanWorkerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ScanWorkerRefusals, AnswersScanFailedWithoutPinging) {
    NmapScan request = discovery("10.0.0.0", 24, 24);
    request.set_interface("lan");
    GetParam().spoil(request);
    Received answer = scan(request, [](const std::string&, int) { return NmapPingResult::ONLINE; }, 9);
    ASSERT_TRUE(answer.message);
    ASSERT_TRUE(answer.message->v1().nmap().has_scan_failed());
    EXPECT_EQ(answer.message->id, 9);
    EXPECT_EQ(answer.message->v1().nmap().scan_failed().subnet().addr(), request.subnet().addr());
    EXPECT_EQ(answer.message->v1().nmap().scan_failed().interface(), "lan");
    EXPECT_EQ(m_counts->total(), 0);
    auto isScan = [](const Message& m) { return m.v1().nmap().has_scan(); };
    if (GetParam().mapTold) {
        EXPECT_TRUE(m_mapInbox->take(isScan).message);
    } else {
        EXPECT_EQ(m_mapInbox->count(isScan), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScanWorkerRefusals,
    ::testing::Values(
        RefusedCase{"Ipv6", [](NmapScan& s) { s.mutable_subnet()->set_addr(std::string(16, '\x20')); }, false},
        RefusedCase{"Mask33", [](NmapScan& s) { s.mutable_subnet()->set_mask(33); }, true},
        RefusedCase{"ShortAddress", [](NmapScan& s) { s.mutable_subnet()->set_addr("\x0a\x00"); }, true},
        RefusedCase{"EmptySubnet", [](NmapScan& s) { s.mutable_subnet()->clear_addr(); }, true},
        RefusedCase{"ShortExclusionBound",
                    [](NmapScan& s) {
                        exclude(s, "10.0.0.1", "10.0.0.9");
                        s.mutable_excluded_ip_range(0)->mutable_start()->set_addr("\x0a");
                    },
                    true},
        RefusedCase{"AboveMaxScanHosts", [](NmapScan& s) { s.mutable_subnet()->set_mask(8); }, true},
        RefusedCase{"NegativeMaskHuge", [](NmapScan& s) { s.mutable_subnet()->set_mask(-30); }, true}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(ScanWorkerTest, EverythingExcludedAnswersAtOnce) {
    NmapScan request = discovery("10.0.0.0", 24, 24);
    exclude(request, "10.0.0.0", "10.0.0.255");
    Received answer = scan(request, [](const std::string&, int) { return NmapPingResult::ONLINE; });
    ASSERT_TRUE(answer.message);
    EXPECT_TRUE(answer.message->v1().nmap().has_result());
    EXPECT_TRUE(hostsOf(*answer.message).empty());
    EXPECT_EQ(m_counts->total(), 0);
}

class MultiPingTest : public ScanWorkerTest {
protected:
    void SetUp() override {
        ScanWorkerTest::SetUp();
        m_health = std::make_shared<CapturingLogger>();
        setChannelLogger(LogChannel::HealthCheck, m_health);
    }
    void TearDown() override {
        setChannelLogger(LogChannel::HealthCheck, nullptr);
        m_health.reset();
        ScanWorkerTest::TearDown();
    }

    // The worker is the session's child, as in the service: it answers its parent.
    Received pingMultiple(const std::vector<InetAddr>& addresses, PingRule rule, int retries = -1,
                          int timeout = -1) {
        ActorRef pinger = keep(spawn(fakePinger(std::move(rule), m_counts, m_seen), "NmapPingManager"));
        auto request = newMessage(12);
        NmapPingMultiple* multiple = request->protocol.mutable_v1()->mutable_nmap()->mutable_ping_multiple();
        for (const InetAddr& a : addresses) *multiple->add_address() = a;
        if (retries >= 0) multiple->set_retries(retries);
        if (timeout >= 0) multiple->set_timeout(timeout);
        multiple->set_ping_types(1);  // has no effect
        ActorRef worker = Actor::actorOf(NmapMultiPingWorker::props(pinger), m_session, "NmapPingMultiple12",
                                         defaultDispatcher());
        worker->tell(m_session, request);
        Received answer = m_answers->take([](const Message& m) { return m.v1().nmap().has_ping_results(); });
        EXPECT_TRUE(answer.message);
        return answer;
    }

    static std::vector<std::string> statesOf(const Message& answer) {
        std::vector<std::string> states;
        for (const NmapPingResult& r : answer.v1().nmap().ping_results().results()) {
            states.push_back(addrText(r.address()) + "=" + std::to_string(r.status()));
        }
        return states;
    }

    std::shared_ptr<CapturingLogger> m_health;
};

TEST_F(MultiPingTest, RetriesOnlyOfflineAndAnswersOncePerDistinctAddress) {
    std::vector<InetAddr> addresses{inetAddr("10.0.0.3"), inetAddr("10.0.0.1"), inetAddr("10.0.0.2"),
                                    inetAddr("10.0.0.1")};
    Received answer = pingMultiple(addresses, [](const std::string& a, int attempt) {
        if (a == "10.0.0.1") return NmapPingResult::ONLINE;
        if (a == "10.0.0.3") return attempt == 2 ? NmapPingResult::ONLINE : NmapPingResult::OFFLINE;
        return NmapPingResult::OFFLINE;
    });
    ASSERT_TRUE(answer.message);
    EXPECT_EQ(answer.message->id, 12);
    EXPECT_EQ(statesOf(*answer.message), (std::vector<std::string>{"10.0.0.1=0", "10.0.0.3=0", "10.0.0.2=1"}));
    EXPECT_EQ(m_counts->of("10.0.0.1"), 1);
    EXPECT_EQ(m_counts->of("10.0.0.2"), 3);
    EXPECT_EQ(m_counts->of("10.0.0.3"), 2);
    // No time-out given: none sent; the kinds come from the configuration.
    EXPECT_EQ(m_seen->front(), "10.0.0.1 t0 m7");
    ASSERT_TRUE(m_health->waitForLine(" ms "));
    EXPECT_EQ(m_health->countContaining(" ms 10.0.0.1(on) 10.0.0.3(on) 10.0.0.2(off) "), 1u);
}

struct RetriesCase {
    int retries;
    int pingsOfSilent;
    std::vector<std::string> states;
};

class MultiPingRetries : public MultiPingTest, public ::testing::WithParamInterface<RetriesCase> {};

TEST_P(MultiPingRetries, LastSweepRecordsOffline) {
    Received answer = pingMultiple({inetAddr("10.0.0.1"), inetAddr("10.0.0.2"), inetAddr("10.0.0.3")},
                                   [](const std::string& a, int) {
                                       if (a == "10.0.0.1") return NmapPingResult::ONLINE;
                                       if (a == "10.0.0.3") return NmapPingResult::FAILED;
                                       return NmapPingResult::OFFLINE;
                                   },
                                   GetParam().retries, 250);
    ASSERT_TRUE(answer.message);
    EXPECT_EQ(statesOf(*answer.message), GetParam().states);
    EXPECT_EQ(m_counts->of("10.0.0.2"), GetParam().pingsOfSilent);
    EXPECT_EQ(m_seen->front(), "10.0.0.1 t250 m7");
}

// Zero sweeps asked for still run one, and a silent address is then answered
// OFFLINE rather than left out of the answer.
INSTANTIATE_TEST_SUITE_P(Table, MultiPingRetries,
                         ::testing::Values(RetriesCase{0, 1, {"10.0.0.1=0", "10.0.0.2=1", "10.0.0.3=2"}},
                                           RetriesCase{1, 1, {"10.0.0.1=0", "10.0.0.2=1", "10.0.0.3=2"}},
                                           RetriesCase{2, 2, {"10.0.0.1=0", "10.0.0.3=2", "10.0.0.2=1"}}));

TEST_F(MultiPingTest, EmptyListAndUnreadableAddresses) {
    Received empty = pingMultiple({}, [](const std::string&, int) { return NmapPingResult::ONLINE; });
    ASSERT_TRUE(empty.message);
    EXPECT_EQ(empty.message->v1().nmap().ping_results().results_size(), 0);

    InetAddr hostnameOnly;
    hostnameOnly.set_hostname("printer");
    Received odd = pingMultiple({hostnameOnly}, [](const std::string&, int) { return NmapPingResult::FAILED; });
    ASSERT_TRUE(odd.message);
    EXPECT_EQ(statesOf(*odd.message), (std::vector<std::string>{"?=2"}));
    ASSERT_TRUE(m_health->waitForLine("?(f10065) "));
}

}  // namespace
