// The scanning and legacy ping services end to end below a stand-in agent
// that routes by id and records what would go to the cloud: sessions,
// their answers under the session id, the end of a session, and the ping
// service's private scanning sessions. Pings go to a stand-in ICMP worker;
// port probes and SMB probes use real sockets in the test's private network.

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>

#include <algorithm>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/scan/NmapService.h"
#include "agentlib/scan/PingService.h"
#include "agentlib/scan/PingWorker.h"
#include "agentlib/scan/ScanProps.h"
#include "scan/FakeAgent.h"
#include "scan/FakePingerSupport.h"
#include "scan/PrivateNetworkTest.h"

namespace {

bool isNmap(const Message& m) { return m.v1().has_nmap(); }
bool isPingMsg(const Message& m) { return m.v1().has_ping(); }
bool isSessionClosed(const Message& m) { return m.v1().gate().has_session_closed(); }

std::function<bool(const Message&)> withId(int id, std::function<bool(const Message&)> match) {
    return [id, match](const Message& m) { return m.id == id && match(m); };
}

class ScanSessionTest : public PrivateNetworkTest {
protected:
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (!m_network) return;
        registerScanProps();
        m_healthCheck = std::make_shared<CapturingLogger>();
        setChannelLogger(LogChannel::HealthCheck, m_healthCheck);
        m_pinger = spawn(fakePinger(
                             [](const std::string& address, int) {
                                 return address == "10.1.1.1" || address == "10.9.8.1" ? NmapPingResult::ONLINE
                                                                                       : NmapPingResult::OFFLINE;
                             },
                             m_counts),
                         "IcmpWorker");
        m_subnetMap = inboxActor("SubnetMap", m_mapInbox);
        m_agent = spawn(FakeAgent::props(m_shared, m_pinger, m_subnetMap), "MainAgent_test");
        ASSERT_TRUE(waitRegistered(NmapService::kEndpointId));
        ASSERT_TRUE(waitRegistered(PingService::kEndpointId));
    }
    void TearDown() override {
        if (!m_network) return;
        m_agent.reset();
        m_pinger.reset();
        m_subnetMap.reset();
        m_shared->cloud->clear();
        {
            // Registered sessions hold their cells; the stop lets them go.
            std::lock_guard<std::mutex> guard(m_shared->lock);
            m_shared->sessions.clear();
        }
        setChannelLogger(LogChannel::HealthCheck, nullptr);
        PrivateNetworkTest::TearDown();
    }

    bool waitRegistered(int id) {
        for (int i = 0; i < 30000 && !m_shared->registered(id); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_shared->registered(id) != nullptr;
    }

    // As the cloud: a message without sender.
    void fromCloud(MessagePtr message) { m_agent->tell(ActorRef(), std::move(message)); }

    Received toCloud(const std::function<bool(const Message&)>& match) {
        Received got = m_shared->cloud->take(match);
        EXPECT_TRUE(got.message) << "nothing reached the cloud";
        return got;
    }

    // Opens scanning session `id`; its first message to the cloud.
    Received openSession(int id) {
        fromCloud(createSession(NmapService::kEndpointId, id));
        return toCloud([id](const Message& m) { return m.id == id; });
    }

    // Nothing more for `id` reached the cloud once `ping` (sent after the
    // requests that must stay unanswered) was answered.
    void expectOnlyThePingAnswered(int id) {
        fromCloud(nmapRequest(id, [](NmapMsg& m) { *m.mutable_ping()->mutable_address() = inetAddr("10.1.1.1"); }));
        Received answer = toCloud(withId(id, isNmap));
        ASSERT_TRUE(answer.message);
        EXPECT_TRUE(answer.message->v1().nmap().has_ping_result()) << answer.message->v1().ShortDebugString();
    }

    std::shared_ptr<FakeAgent::Shared> m_shared = std::make_shared<FakeAgent::Shared>();
    std::shared_ptr<PingCounts> m_counts = std::make_shared<PingCounts>();
    std::shared_ptr<Inbox> m_mapInbox = std::make_shared<Inbox>();
    std::shared_ptr<CapturingLogger> m_healthCheck;
    ActorRef m_pinger;
    ActorRef m_subnetMap;
    ActorRef m_agent;
};

TEST_F(ScanSessionTest, SessionAnnouncesItselfThenAnswersEveryRequestUnderItsId) {
    Received connected = openSession(7);
    ASSERT_TRUE(connected.message);
    EXPECT_TRUE(connected.message->v1().nmap().has_connected());
    ActorRef session = m_shared->registered(7);
    EXPECT_EQ(actorNameText(session), "NmapSession7");
    EXPECT_EQ(connected.sender, session);

    fromCloud(scanMessage(7, discovery("10.9.8.0", 30, 30)));
    Received scan = toCloud(withId(7, [](const Message& m) { return m.v1().nmap().has_result(); }));
    ASSERT_EQ(scan.message->v1().nmap().result().hosts().hosts_size(), 1);
    EXPECT_EQ(addrText(scan.message->v1().nmap().result().hosts().hosts(0).address()), "10.9.8.1");
    EXPECT_EQ(scan.sender, session);
    EXPECT_TRUE(m_mapInbox->take([](const Message& m) { return m.v1().nmap().has_scan(); }).message)
        << "the subnet map learns who scanned";

    Poco::Net::ServerSocket listener;
    listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    listener.listen();
    int port = listener.address().port();
    fromCloud(nmapRequest(7, [port](NmapMsg& m) {
        *m.mutable_port_open() = inetAddr("127.0.0.1");
        m.mutable_port_open()->set_port(port);
    }));
    Received portOpen = toCloud(withId(7, [](const Message& m) { return m.v1().nmap().has_port_result(); }));
    EXPECT_TRUE(portOpen.message->v1().nmap().port_result().open());
    EXPECT_EQ(portOpen.message->v1().nmap().port_result().address().port(), port);

    fromCloud(nmapRequest(7, [port](NmapMsg& m) {
        *m.mutable_port_scan()->mutable_address() = inetAddr("127.0.0.1");
        for (int p : {port, 1, port}) m.mutable_port_scan()->add_ports(p);
    }));
    Received portScan = toCloud(withId(7, [](const Message& m) { return m.v1().nmap().has_port_scan_result(); }));
    EXPECT_EQ(portScan.message->v1().nmap().port_scan_result().ports_size(), 2);

    fromCloud(nmapRequest(7, [](NmapMsg& m) { *m.mutable_ping()->mutable_address() = inetAddr("10.1.1.1"); }));
    Received ping = toCloud(withId(7, [](const Message& m) { return m.v1().nmap().has_ping_result(); }));
    EXPECT_EQ(ping.message->v1().nmap().ping_result().status(), NmapPingResult::ONLINE);

    fromCloud(nmapRequest(7, [](NmapMsg& m) {
        *m.mutable_ping_multiple()->add_address() = inetAddr("10.1.1.1");
        *m.mutable_ping_multiple()->add_address() = inetAddr("10.1.1.2");
        m.mutable_ping_multiple()->set_retries(1);
    }));
    Received multiple = toCloud(withId(7, [](const Message& m) { return m.v1().nmap().has_ping_results(); }));
    EXPECT_EQ(multiple.message->v1().nmap().ping_results().results_size(), 2);
    EXPECT_EQ(multiple.sender, session);
    EXPECT_EQ(m_shared->dropped, 0);
}

TEST_F(ScanSessionTest, WindowsIdentificationOfARangeFailsAtOnceAndNegativeIdsKeepTheirSign) {
    Received connected = openSession(-3);
    ASSERT_TRUE(connected.message);
    EXPECT_EQ(actorNameText(m_shared->registered(-3)), "NmapSession-3");
    Received opened = openSession(8);
    ASSERT_TRUE(opened.message);
    NmapScan scan;
    *scan.mutable_subnet() = inetAddr("10.0.0.0", 24);
    scan.set_interface("eth1");
    scan.set_original_mask_size(24);
    scan.set_typ(SCAN_WINDOWS_ID);
    fromCloud(scanMessage(8, scan));
    Received failed = toCloud(withId(8, isNmap));
    ASSERT_TRUE(failed.message->v1().nmap().has_scan_failed());
    EXPECT_EQ(toString(failed.message->v1().nmap().scan_failed().subnet()), "10.0.0.0/24");
    EXPECT_EQ(failed.message->v1().nmap().scan_failed().interface(), "eth1");
}

TEST_F(ScanSessionTest, WindowsIdentificationOfOneHostRunsTheSmbProbe) {
    setKey("SmbDiscovery.timeout", "200");
    ASSERT_TRUE(openSession(9).message);
    NmapScan scan;
    *scan.mutable_subnet() = inetAddr(PrivateNetwork::kSilentAddress, 32);
    scan.set_original_mask_size(32);
    scan.set_typ(SCAN_WINDOWS_ID);
    fromCloud(scanMessage(9, scan));
    Received result = toCloud(withId(9, isNmap));
    ASSERT_TRUE(result.message->v1().nmap().has_result());
    EXPECT_EQ(result.message->v1().nmap().result().hosts().scripts_size(), 0);
    EXPECT_EQ(result.message->v1().nmap().result().subnet().mask(), 32);
}

TEST_F(ScanSessionTest, CasesWithoutHandlingAreLoggedAndAnswerNothing) {
    ASSERT_TRUE(openSession(11).message);
    fromCloud(nmapRequest(11, [](NmapMsg& m) { m.mutable_tagged_scan(); }));
    fromCloud(nmapRequest(11, [](NmapMsg& m) { m.mutable_add_work(); }));
    fromCloud(nmapRequest(11, [](NmapMsg& m) { m.mutable_connect(); }));
    fromCloud(nmapRequest(11, [](NmapMsg& m) { m.mutable_scan_complete(); }));
    expectOnlyThePingAnswered(11);
    EXPECT_TRUE(m_logger->waitForLine("Unhandled message"));
    // A request to the service's own id is not a session's.
    fromCloud(nmapRequest(NmapService::kEndpointId, [](NmapMsg& m) { m.mutable_port_scan(); }));
    expectOnlyThePingAnswered(11);
    EXPECT_EQ(m_shared->cloud->count([](const Message& m) { return m.id == NmapService::kEndpointId; }), 0u);
}

TEST_F(ScanSessionTest, AnEndedSessionIsReportedClosedAndAWaitingProbeAnswersNothing) {
    setKey("ScanService.tcp-port-timeout", "300");
    ASSERT_TRUE(openSession(12).message);
    ActorRef session = m_shared->registered(12);
    fromCloud(nmapRequest(12, [](NmapMsg& m) {
        *m.mutable_port_scan()->mutable_address() = inetAddr(PrivateNetwork::kSilentAddress);
        m.mutable_port_scan()->add_ports(80);
    }));
    session->tell(ActorRef(), Actor::POISON_PILL);
    Received closed = toCloud(isSessionClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closed.message->v1().gate().session_closed(), 12);
    ActorCell::awaitTermination(session);
    // The probe's wait ends after its time-out; its answer has nowhere to go.
    EXPECT_EQ(m_shared->cloud->count([](const Message& m) { return m.id == 12; }), 0u);
    EXPECT_EQ(m_shared->dropped, 0);
}

// ------------------------------------------------------------------ legacy ping

std::shared_ptr<Message> pingRequest(int id, const InetAddr& address) {
    auto message = newMessage(id);
    PingMsg* ping = message->protocol.mutable_v1()->mutable_ping();
    ping->set_typ(PingMsg::PING);
    *ping->mutable_address() = address;
    return message;
}

TEST_F(ScanSessionTest, PingSessionAnswersEachPingWithAResponse) {
    Poco::Net::ServerSocket listener;
    listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    listener.listen();
    InetAddr withPort = inetAddr("127.0.0.1");
    withPort.set_port(listener.address().port());

    fromCloud(createSession(PingService::kEndpointId, 12));
    Received connected = toCloud(withId(12, isPingMsg));
    ASSERT_TRUE(connected.message);
    EXPECT_EQ(connected.message->v1().ping().typ(), PingMsg::CONNECTED);
    EXPECT_EQ(actorNameText(m_shared->registered(12)), "PingWorker12");
    // Most likely before the private scanning session has registered (the
    // queue itself is the next test's).
    fromCloud(pingRequest(12, inetAddr("10.1.1.1")));
    fromCloud(pingRequest(12, inetAddr("10.1.1.2")));
    fromCloud(pingRequest(12, withPort));
    std::vector<std::string> answered;
    for (int i = 0; i < 3; ++i) {
        Received response = toCloud(withId(12, isPingMsg));
        ASSERT_TRUE(response.message);
        const PingMsg& ping = response.message->v1().ping();
        EXPECT_EQ(ping.typ(), PingMsg::PING_RESPONSE);
        answered.push_back(toString(ping.address()) + (ping.responded() ? " yes" : " no"));
    }
    // Pings are paced and port probes are not: compare as a set of answers,
    // the two pings in their order.
    std::string port = std::to_string(listener.address().port());
    EXPECT_NE(std::find(answered.begin(), answered.end(), "127.0.0.1:" + port + " yes"), answered.end());
    answered.erase(std::remove(answered.begin(), answered.end(), "127.0.0.1:" + port + " yes"), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"10.1.1.1 yes", "10.1.1.2 no"}));
    EXPECT_EQ(m_shared->cloud->count([](const Message& m) { return m.v1().nmap().has_connected(); }), 0u);
    EXPECT_TRUE(m_healthCheck->waitForLine(" ms P 10.1.1.1(on) "));
    EXPECT_TRUE(m_healthCheck->waitForLine(" ms P 10.1.1.2(off) "));
}

TEST_F(ScanSessionTest, ClosingThePingSessionReportsItClosedAndAPresentPortZeroIsAPortProbe) {
    setLogLevel(7);
    fromCloud(createSession(PingService::kEndpointId, 21));
    ASSERT_TRUE(toCloud(withId(21, isPingMsg)).message);
    ASSERT_TRUE(m_logger->waitForLine("Nmap session NmapSession21("));
    ActorRef worker = m_shared->registered(21);
    // The cloud closes the session: the agent tells the worker to stop.
    worker->tell(ActorRef(), Actor::POISON_PILL);
    EXPECT_TRUE(toCloud(isSessionClosed).message);
    ActorCell::awaitTermination(worker);

    fromCloud(createSession(PingService::kEndpointId, 22));
    ASSERT_TRUE(toCloud(withId(22, isPingMsg)).message);
    ASSERT_TRUE(m_logger->waitForLine("Nmap session NmapSession22("));
    ActorRef second = m_shared->registered(22);
    // A PING with a port present, even 0, is a port probe.
    InetAddr portZero = inetAddr("127.0.0.1");
    portZero.set_port(0);
    fromCloud(pingRequest(22, portZero));
    Received response = toCloud(withId(22, isPingMsg));
    ASSERT_TRUE(response.message);
    EXPECT_FALSE(response.message->v1().ping().responded());
    EXPECT_TRUE(response.message->v1().ping().address().has_port());
    EXPECT_EQ(m_counts->total(), 0) << "no ICMP ping for an address with a port";
}

// The worker alone, with a scanning service that never makes a session.
TEST_F(ScanSessionTest, PingsWaitingForTheScanningSessionAreCountedInTheLogAndReplayedInOrder) {
    auto agentInbox = std::make_shared<Inbox>();
    auto serviceInbox = std::make_shared<Inbox>();
    ActorRef agent = inboxActor("Agent", agentInbox);
    ActorRef service = inboxActor("NmapServiceStandIn", serviceInbox);
    ActorRef worker = spawn(PingWorker::props(agent, service), "PingWorker30");
    send(worker, createSession(PingService::kEndpointId, 30), agent);
    ASSERT_TRUE(serviceInbox->take([](const Message& m) { return m.v1().gate().has_create_session(); }).message);
    for (int i = 0; i < 1000; ++i) {
        InetAddr address = inetAddr("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        send(worker, pingRequest(30, address), agent);
    }
    EXPECT_TRUE(m_logger->waitForLine("ping session 30: 1000 requests wait for the scanning session to connect"));
    auto sessionInbox = std::make_shared<Inbox>();
    ActorRef session = inboxActor("NmapSession30", sessionInbox);
    auto registration = newMessage(Message::kInternalId);
    registration->protocol.mutable_v1()->mutable_internal()->mutable_agent()->set_op(AgentProtobuf::ADD_ENDPOINT);
    registration->protocol.mutable_v1()->mutable_internal()->mutable_agent()->set_session(30);
    send(worker, registration, session);
    for (int i = 0; i < 1000; ++i) {
        Received ping = sessionInbox->take([](const Message& m) { return m.v1().nmap().has_ping(); });
        ASSERT_TRUE(ping.message);
        ASSERT_EQ(addrText(ping.message->v1().nmap().ping().address()),
                  "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        EXPECT_FALSE(ping.message->v1().nmap().ping().has_timeout());
        EXPECT_FALSE(ping.message->v1().nmap().ping().has_ping_types());
    }
    worker->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(worker);
}

}  // namespace
