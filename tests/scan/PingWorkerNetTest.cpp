// The ICMP worker against real peers in the test's own network namespaces:
// the kernel's echo in one, a scripted responder in another, and addresses
// that are silent or have no route at all.

#include <gtest/gtest.h>

#include <set>

#include "agentlib/scan/NmapPingWorker.h"
#include "agentlib/scan/NmapScanManager.h"
#include "agentlib/scan/NmapScanWorker.h"
#include "scan/IcmpResponder.h"
#include "scan/ScanTestSupport.h"
#include "net/SessionTestSupport.h"

namespace {

std::vector<std::string> peerHosts() {
    std::vector<std::string> hosts;
    for (int host = 2; host <= 40; ++host) hosts.push_back("198.18.0." + std::to_string(host));
    return hosts;
}

struct Answer {
    int status = -1;
    int failure = 0;
    int latency = -1;
    int type = -1;
    int code = -1;
};

class PingWorkerNetTest : public SessionTest {
protected:
    static void SetUpTestSuite() {
        s_network = TestNetwork::create(peerHosts(), 24, s_problem);
        if (s_network) s_responder = std::make_unique<IcmpResponder>(s_network->responderNs());
    }
    static void TearDownTestSuite() {
        s_responder.reset();
        s_network.reset();
    }

    void SetUp() override {
        if (!s_network) GTEST_SKIP() << "no private network namespaces here (" << s_problem << ")";
        ASSERT_TRUE(s_responder->ok());
        SessionTest::SetUp();
        m_requester = inboxActor("Requester", m_answers);
    }

    void TearDown() override {
        if (!s_network) return;
        m_worker.reset();
        m_requester.reset();
        SessionTest::TearDown();
    }

    // Keys are read as the worker works; set them before pinging.
    void startWorker() {
        IcmpChannel channel;
        ASSERT_TRUE(TestNetwork::inNamespace(s_network->agentNs(), [&] { channel = openIcmpChannel(); }));
        ASSERT_EQ(channel.mode, IcmpSocketMode::Raw) << channel.problem;
        m_worker = spawn(NmapPingWorker::props(channel), "IcmpWorker");
    }

    void ping(int id, const InetAddr& address, int timeoutMs, int types = 1) {
        send(m_worker, pingMessage(id, address, timeoutMs, types), m_requester);
    }

    Answer answerTo(int id) {
        Received got = m_answers->take([id](const Message& m) { return isPingResult(m) && m.id == id; });
        Answer answer;
        if (!got.message) {
            ADD_FAILURE() << "no answer to " << id;
            return answer;
        }
        EXPECT_EQ(got.sender, m_worker);
        const NmapPingResult& r = got.message->v1().nmap().ping_result();
        answer.status = r.status();
        if (r.has_failure()) answer.failure = r.failure();
        if (r.has_latency()) answer.latency = r.latency();
        if (r.has_icmp_type()) answer.type = r.icmp_type();
        if (r.has_icmp_code()) answer.code = r.icmp_code();
        return answer;
    }

    // Requests and packets the worker still tracks; every answer it gave
    // before this call is in the inbox by then.
    int tracked() {
        auto probe = newMessage(Message::kInternalId);
        probe->protocol.mutable_v1()->mutable_internal()->mutable_test()->set_op(TestProtobuf::TEST_VALUE);
        send(m_worker, probe, m_requester);
        Received got = m_answers->take([](const Message& m) { return m.v1().internal().has_test(); });
        return got.message ? got.message->v1().internal().test().value() : -1;
    }

    size_t answersTo(int id) {
        return m_answers->count([id](const Message& m) { return isPingResult(m) && m.id == id; });
    }

    static std::unique_ptr<TestNetwork> s_network;
    static std::unique_ptr<IcmpResponder> s_responder;
    static std::string s_problem;
    std::shared_ptr<Inbox> m_answers = std::make_shared<Inbox>();
    ActorRef m_requester;
    ActorRef m_worker;
};

std::unique_ptr<TestNetwork> PingWorkerNetTest::s_network;
std::unique_ptr<IcmpResponder> PingWorkerNetTest::s_responder;
std::string PingWorkerNetTest::s_problem;

TEST_F(PingWorkerNetTest, LiveSilentAndUnreachableAnswerOnceEach) {
    startWorker();
    ping(1, inetAddr("198.18.0.2"), 2000);
    ping(2, inetAddr("198.18.0.250"), 300);  // on the link, nobody there
    ping(3, inetAddr("198.19.255.1"), 2000);  // no route: refused before anything is sent
    Answer live = answerTo(1);
    EXPECT_EQ(live.status, NmapPingResult::ONLINE);
    EXPECT_EQ(live.type, 0);
    EXPECT_EQ(live.code, 0);
    EXPECT_EQ(live.latency, -1);
    Answer silent = answerTo(2);
    EXPECT_EQ(silent.status, NmapPingResult::OFFLINE);
    EXPECT_EQ(silent.type, -1);
    EXPECT_EQ(silent.failure, 0);
    Answer unreachable = answerTo(3);
    EXPECT_EQ(unreachable.status, NmapPingResult::FAILED);
    EXPECT_EQ(unreachable.failure, 10051);
    EXPECT_EQ(tracked(), 0);
    for (int id : {1, 2, 3}) EXPECT_EQ(answersTo(id), 0u) << "second answer to " << id;
}

TEST_F(PingWorkerNetTest, AllThreeKindsAnswerOnceByTheFirstReply) {
    startWorker();
    ping(1, inetAddr("198.18.0.3"), 2000, 7);
    ping(2, inetAddr("198.18.0.3"), 2000, -1);  // no mask: all three
    // Two callers, one target: the first datagram answers both.
    Answer first = answerTo(1);
    Answer second = answerTo(2);
    EXPECT_EQ(first.status, NmapPingResult::ONLINE);
    EXPECT_EQ(second.status, NmapPingResult::ONLINE);
    EXPECT_TRUE(first.type == 0 || first.type == 14) << first.type;
    EXPECT_EQ(tracked(), 0);
    EXPECT_EQ(answersTo(1) + answersTo(2), 0u);
}

TEST_F(PingWorkerNetTest, MeasuredLatencyAndIdentifierMatching) {
    setKey("ScanService.measure-latency", "1");
    startWorker();
    ping(1, inetAddr("198.19.1.2"), 2000);  // answers after 15 ms
    ping(2, inetAddr("198.19.1.4"), 400);   // right identifier, wrong source
    ping(3, inetAddr("198.18.0.4"), 2000);
    ping(4, inetAddr("198.18.0.4"), 2000);  // each gets its own reply
    Answer delayed = answerTo(1);
    EXPECT_EQ(delayed.status, NmapPingResult::ONLINE);
    EXPECT_GE(delayed.latency, 15);
    EXPECT_LT(delayed.latency, 2000);
    EXPECT_EQ(delayed.type, 0);
    EXPECT_EQ(delayed.code, 0);
    EXPECT_EQ(answerTo(2).status, NmapPingResult::OFFLINE);
    EXPECT_EQ(answerTo(3).status, NmapPingResult::ONLINE);
    EXPECT_EQ(answerTo(4).status, NmapPingResult::ONLINE);
    EXPECT_EQ(tracked(), 0);
}

struct ErrorReplyCase {
    const char* name;
    const char* target;
    bool checkCode;
    int status;
    int type;
    int code;
};

class PingWorkerErrorReplies : public PingWorkerNetTest, public ::testing::WithParamInterface<ErrorReplyCase> {};

TEST_P(PingWorkerErrorReplies, MatchByAddress) {
    const ErrorReplyCase& c = GetParam();
    setKey("ScanService.icmp-check-code", c.checkCode ? "1" : "0");
    startWorker();
    ping(1, inetAddr(c.target), 2000);
    Answer answer = answerTo(1);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.type, c.type);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(tracked(), 0);
}

// A datagram shorter than an ICMP header never reaches a raw socket on Linux
// (the kernel filters it); reading one is covered by the header tests.
INSTANTIATE_TEST_SUITE_P(
    Table, PingWorkerErrorReplies,
    ::testing::Values(ErrorReplyCase{"UnreachableChecked", "198.19.1.3", true, NmapPingResult::OFFLINE, 3, 1},
                      ErrorReplyCase{"UnreachableUnchecked", "198.19.1.3", false, NmapPingResult::ONLINE, 3, 1},
                      ErrorReplyCase{"DelayedEcho", "198.19.1.2", true, NmapPingResult::ONLINE, 0, 0}),
    [](const ::testing::TestParamInfo<ErrorReplyCase>& info) { return std::string(info.param.name); });

TEST_F(PingWorkerNetTest, ICMPThatAnswersNoRequestOfOursLeavesASilentHostOffline) {
    struct Case {
        const char* what;
        const char* measureLatency;
        const char* target;
        int status;
    };
    const Case cases[] = {
        {"other identifier", "0", "198.19.1.9", NmapPingResult::OFFLINE},
        {"other sequence", "0", "198.19.1.10", NmapPingResult::OFFLINE},
        {"other identifier, latency measured", "1", "198.19.1.9", NmapPingResult::OFFLINE},
        {"other sequence, latency measured", "1", "198.19.1.10", NmapPingResult::OFFLINE},
        {"an echo request of its own", "0", "198.19.1.11", NmapPingResult::OFFLINE},
        {"a timestamp request of its own", "0", "198.19.1.12", NmapPingResult::OFFLINE},
        {"an echo request of its own, latency measured", "1", "198.19.1.11", NmapPingResult::OFFLINE},
        {"a timestamp request of its own, latency measured", "1", "198.19.1.12", NmapPingResult::OFFLINE},
        {"an unreachable about another datagram", "0", "198.19.1.13", NmapPingResult::OFFLINE},
        {"an unreachable about another datagram, latency measured", "1", "198.19.1.13", NmapPingResult::OFFLINE},
        {"a true reply still counts", "0", "198.19.1.7", NmapPingResult::ONLINE},
    };
    int id = 0;
    for (const Case& c : cases) {
        setKey("ScanService.measure-latency", c.measureLatency);
        startWorker();
        ping(++id, inetAddr(c.target), 400);
        EXPECT_EQ(answerTo(id).status, c.status) << c.what;
        EXPECT_EQ(tracked(), 0) << c.what;
        stopAndWait(m_worker);
    }
}

TEST_F(PingWorkerNetTest, RequestsItCannotServeAreRefusedAndItKeepsServing) {
    startWorker();
    InetAddr shortAddress;
    shortAddress.set_addr("\xc6\x12");
    InetAddr hostnameOnly;
    hostnameOnly.set_hostname("printer.local");
    ping(1, shortAddress, 1000);
    ping(2, hostnameOnly, 1000);
    ping(3, inetAddr("198.18.0.5"), 1000, 8);  // no known kind
    ping(4, inetAddr("198.18.0.5"), 1000, 0);
    ping(5, inetAddr("198.18.0.5"), 1000, 1 | 8);  // unknown bits ignored
    for (int id : {1, 2, 3, 4}) {
        Answer refused = answerTo(id);
        EXPECT_EQ(refused.status, NmapPingResult::FAILED) << id;
        EXPECT_EQ(refused.failure, 10022) << id;
    }
    EXPECT_EQ(answerTo(5).status, NmapPingResult::ONLINE);
    // Timeout 0: answered on the first pass.
    ping(6, inetAddr("198.19.1.8"), 0);
    EXPECT_EQ(answerTo(6).status, NmapPingResult::OFFLINE);
    EXPECT_EQ(tracked(), 0);
}

TEST_F(PingWorkerNetTest, DebugLinesNameTypesAndCodes) {
    setKey("ScanService.icmp-debug", "1");
    startWorker();
    ping(1, inetAddr("198.18.0.6"), 2000);
    EXPECT_EQ(answerTo(1).status, NmapPingResult::ONLINE);
    EXPECT_TRUE(m_logger->waitForLine("ICMP send 198.18.0.6 8 (Echo Request) 0"));
    EXPECT_TRUE(m_logger->waitForLine("ICMP receive 198.18.0.6 0 (Echo Reply) 0"));
}

TEST_F(PingWorkerNetTest, TenThousandPingsLeaveNothingBehind) {
    startWorker();
    constexpr int kPings = 10000;
    std::vector<std::string> targets = peerHosts();
    targets.push_back("198.19.1.8");   // silent
    targets.push_back("198.18.0.251");  // nobody there
    for (int i = 0; i < kPings; ++i) {
        ping(100 + i, inetAddr(targets[static_cast<size_t>(i) % targets.size()]), 1500, 1 + (i % 7));
    }
    std::vector<int> answered(kPings, 0);
    for (int i = 0; i < kPings; ++i) {
        Received got = m_answers->take(isPingResult);
        ASSERT_TRUE(got.message) << "after " << i << " answers";
        int index = got.message->id - 100;
        ASSERT_TRUE(index >= 0 && index < kPings);
        ++answered[static_cast<size_t>(index)];
    }
    EXPECT_EQ(tracked(), 0);
    EXPECT_EQ(m_answers->count(isPingResult), 0u);
    EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), kPings);
}

TEST_F(PingWorkerNetTest, DiscoverySweepFindsExactlyTheAnsweringHosts) {
    setKey("ScanService.scan-packets-per-period", "1000");
    setKey("ScanService.scan-rate-period", "10");
    setKey("ScanService.default-scan-timeout", "700");
    startWorker();
    ActorRef pacer = spawn(NmapScanManager::props(m_worker), "NmapScanManager");
    auto mapInbox = std::make_shared<Inbox>();
    ActorRef subnetMap = inboxActor("SubnetMap", mapInbox);
    ActorRef scanWorker = spawn(NmapScanWorker::props(pacer, subnetMap, m_requester), "NmapScanWorker1");
    send(scanWorker, scanMessage(1, discovery("198.18.0.0", 24, 24)), m_requester);
    Received answer = m_answers->take(isScanAnswer);
    ASSERT_TRUE(answer.message);
    ASSERT_TRUE(answer.message->v1().nmap().has_result());
    std::vector<std::string> found;
    for (const Host& host : answer.message->v1().nmap().result().hosts().hosts()) {
        found.push_back(addrText(host.address()));
    }
    std::vector<std::string> hosts = peerHosts();
    std::set<std::string> expected(hosts.begin(), hosts.end());
    expected.insert(TestNetwork::kAgentPeerSide);  // the agent's own address answers too
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_EQ(tracked(), 0);
}

// Thousands of requests queued at once, as a lifted pacer hands them over:
// the readiness reply waits behind them in the worker's mailbox, so unless
// the worker reads between requests the replies overflow the socket's
// receive buffer. Matching by identifier makes every request need its own
// reply.
TEST_F(PingWorkerNetTest, AQueuedBurstLosesNoReply) {
    setKey("ScanService.measure-latency", "1");
    setKey("ScanService.scan-packets-per-period", "5000");
    setKey("ScanService.scan-rate-period", "1000");
    startWorker();
    ActorRef pacer = spawn(NmapScanManager::props(m_worker), "NmapScanManager");
    constexpr int kPings = 3000;
    std::vector<std::string> targets = peerHosts();
    for (int i = 0; i < kPings; ++i) {
        send(pacer, pingMessage(100 + i, inetAddr(targets[static_cast<size_t>(i) % targets.size()]), 5000, 1),
             m_requester);
    }
    int online = 0;
    for (int i = 0; i < kPings; ++i) {
        Received got = m_answers->take(isPingResult);
        ASSERT_TRUE(got.message) << "after " << i << " answers";
        online += got.message->v1().nmap().ping_result().status() == NmapPingResult::ONLINE;
    }
    EXPECT_EQ(online, kPings);
    EXPECT_EQ(tracked(), 0);
}

}  // namespace
