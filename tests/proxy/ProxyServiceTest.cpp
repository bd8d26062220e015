// The TCP and UDP proxy services over loopback: an inbox actor stands in for
// the agent and is the services' parent, as the agent is in the process.

#include <source_location>
#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/ServerSocket.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/TcpSessionProps.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/net/UdpTimeoutCount.h"
#include "agentlib/proxy/ProxyServiceProps.h"
#include "agentlib/proxy/TcpService.h"
#include "agentlib/proxy/UdpService.h"
#include "net/TcpSessionTestSupport.h"
#include "LoopbackListener.h"

namespace {

int freeUdpPort() {
    Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    return probe.address().port();
}

std::shared_ptr<Message> udpBindRequest(int id, int port) {
    auto message = newMessage(UdpService::kEndpointId);
    UdpCreateBoundSession* create =
        message->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_bound_session();
    create->set_create_for(id);
    *create->mutable_bind()->mutable_local_address() = loopback(port);
    return message;
}

std::shared_ptr<Message> udpSendingRequest(int id) {
    auto message = newMessage(UdpService::kEndpointId);
    UdpCreateSendingSession* create =
        message->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_sending_session();
    create->set_create_for(id);
    create->mutable_simple();
    return message;
}

std::shared_ptr<Message> udpUnbind(int id) {
    auto message = newMessage(id);
    message->protocol.mutable_v1()->mutable_udp_command()->mutable_unbind();
    return message;
}

bool isUdpSenderReady(const Message& m) { return m.v1().udp_event().has_simple_sender_ready(); }
bool isUdpAnswer(const Message& m) { return isUdpBound(m) || isUdpFailed(m); }

class ProxyServiceTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        registerTcpSessionProps();
        registerUdpSessionProps();
        registerProxyServiceProps();
        m_subnetMap = inboxActor("SubnetMap", std::make_shared<Inbox>());
        m_manager = spawn(UdpManager::props(m_subnetMap), "UdpManager");
        m_agent = inboxActor("Agent", m_inbox);
    }
    void TearDown() override {
        m_services.clear();
        m_subnetMap.reset();
        m_manager.reset();
        m_agent.reset();
        SessionTest::TearDown();
    }

    ActorRef startService(const Props& props, const std::string& name, int endpoint) {
        ActorRef service = Actor::actorOf(props, m_agent, name, defaultDispatcher());
        EXPECT_TRUE(m_inbox->take(isAddEndpoint(endpoint)).message) << name << " registers " << endpoint;
        m_services.push_back(service);
        return service;
    }
    ActorRef startUdpService() { return startService(UdpService::props(nullptr, m_manager), "UdpService", -2); }
    ActorRef startTcpService() { return startService(TcpService::props(), "TcpService", -1); }

    // The session's first answer to a bound-session request, after its
    // registration; the sender is the session.
    Received requestUdpBound(const ActorRef& service, int id, int port, std::source_location where = std::source_location::current()) {
        send(service, udpBindRequest(id, port), m_agent);
        m_inbox->take(isAddEndpoint(id), where);
        return m_inbox->take(isUdpAnswer, where);
    }

    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    std::vector<ActorRef> m_services;
    ActorRef m_subnetMap;
    ActorRef m_manager;
    ActorRef m_agent;
};

TEST_F(ProxyServiceTest, UdpBoundSessionsOverTheLimitAreRefusedUntilOneEnds) {
    setKey("UdpService.max-bound-sessions", "2");
    ActorRef service = startUdpService();
    const int portA = freeUdpPort();
    const int portB = freeUdpPort();

    Received first = requestUdpBound(service, 7, portA);
    ASSERT_TRUE(first.message && isUdpBound(*first.message));
    EXPECT_EQ(actorNameText(first.sender), "UdpBound" + std::to_string(portA) + "Session7");
    Received second = requestUdpBound(service, 8, portB);
    ASSERT_TRUE(second.message && isUdpBound(*second.message));

    // Port 161 is never bound: the refusal comes before any socket.
    Received refused = requestUdpBound(service, 9, 161);
    ASSERT_TRUE(refused.message && isUdpFailed(*refused.message));
    EXPECT_EQ(actorNameText(refused.sender), "UdpFailedBind161Session9");
    EXPECT_EQ(refused.message->id, 9);
    EXPECT_EQ(refused.message->v1().udp_event().command_failed().bind().local_address().port(), 161u);
    ActorCell::awaitTermination(refused.sender);

    // One bound session ends; its place is free again.
    ActorRef ended = first.sender;
    send(ended, udpUnbind(7), m_agent);
    EXPECT_TRUE(m_inbox->take(isUdpUnbound).message);
    // The service heard of the end before this request: watchers are told
    // before the session is dead.
    ActorCell::awaitTermination(ended);
    const int portC = freeUdpPort();
    Received accepted = requestUdpBound(service, 10, portC);
    ASSERT_TRUE(accepted.message && isUdpBound(*accepted.message))
        << (accepted.message ? accepted.message->protocol.ShortDebugString() : std::string("no answer"));
    EXPECT_EQ(actorNameText(accepted.sender), "UdpBound" + std::to_string(portC) + "Session10");
}

TEST_F(ProxyServiceTest, APortUnboundAndBoundAgainAtOnceIsServedAgain) {
    // The cloud closes a UDP session and opens the next on the same port
    // without waiting: the old listener may still be ending when the new
    // request comes. Every request must be answered with the port bound.
    ActorRef service = startUdpService();
    const int port = freeUdpPort();
    Received current = requestUdpBound(service, 100, port);
    ASSERT_TRUE(current.message && isUdpBound(*current.message));
    for (int id = 101; id <= 140; ++id) {
        SCOPED_TRACE(id);
        send(current.sender, udpUnbind(id - 1), m_agent);
        Received next = requestUdpBound(service, id, port);
        ASSERT_TRUE(next.message && isUdpBound(*next.message))
            << (next.message ? next.message->protocol.ShortDebugString() : std::string("no answer"));
        current = next;
    }
    // And the last binding really receives.
    Poco::Net::DatagramSocket peer(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    peer.sendTo("last", 4, Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    Received datagram = m_inbox->take(isUdpReceived);
    ASSERT_TRUE(datagram.message);
    EXPECT_EQ(datagram.message->id, 140);
}

TEST_F(ProxyServiceTest, UdpLimitBelowOneMeansNoLimit) {
    for (const char* limit : {"0", "-1"}) {
        SCOPED_TRACE(limit);
        setKey("UdpService.max-bound-sessions", limit);
        ActorRef service = startUdpService();
        std::vector<ActorRef> sessions;
        for (int id = 1; id <= 3; ++id) {
            Received answer = requestUdpBound(service, id, freeUdpPort());
            ASSERT_TRUE(answer.message && isUdpBound(*answer.message));
            sessions.push_back(answer.sender);
        }
        for (int id = 1; id <= 3; ++id) send(sessions[id - 1], udpUnbind(id), m_agent);
        for (const auto& session : sessions) ActorCell::awaitTermination(session);
        stopAndWait(service);
        m_inbox->clear();
    }
}

TEST_F(ProxyServiceTest, UdpSendingSessionsAreNotCountedAndReportReady) {
    setKey("UdpService.max-bound-sessions", "1");
    ActorRef service = startUdpService();
    for (int id : {21, 22}) {
        send(service, udpSendingRequest(id), m_agent);
        EXPECT_TRUE(m_inbox->take(isAddEndpoint(id)).message);
        Received ready = m_inbox->take(isUdpSenderReady);
        ASSERT_TRUE(ready.message);
        EXPECT_EQ(actorNameText(ready.sender), "UdpSendingSession" + std::to_string(id));
        EXPECT_EQ(ready.message->id, id);
    }
    Received bound = requestUdpBound(service, 23, freeUdpPort());
    ASSERT_TRUE(bound.message);
    EXPECT_TRUE(isUdpBound(*bound.message));
}

TEST_F(ProxyServiceTest, UdpTimeoutSummaryReportsAndResetsTheProcessWideCount) {
    setKey("UdpService.timeout-log-interval", "20");
    takeUdpReceiveTimeouts();
    countUdpReceiveTimeout();
    countUdpReceiveTimeout();
    ActorRef service = startUdpService();
    EXPECT_TRUE(m_logger->waitForLine("2 udp bound session timeouts"));
    // Nothing new: the summaries that follow stay silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_logger->countContaining("udp bound session timeouts"), 1u);
    EXPECT_EQ(udpReceiveTimeouts(), 0);
    countUdpReceiveTimeout();
    EXPECT_TRUE(m_logger->waitForLine("1 udp bound session timeouts"));
}

TEST_F(ProxyServiceTest, RequestsWithoutACaseAreOnlyLoggedAsUnhandled) {
    setKey("Agent.throttle-unhandled-logs", "0");
    ActorRef udp = startUdpService();
    ActorRef tcp = startTcpService();
    auto emptyUdp = newMessage(-2);
    emptyUdp->protocol.mutable_v1()->mutable_udp_proxy_control();
    send(udp, emptyUdp, m_agent);
    auto surrogate = newMessage(-1);
    surrogate->protocol.mutable_v1()->mutable_tcp_proxy_control()->mutable_create_connection_surrogate()->set_create_for(3);
    send(tcp, surrogate, m_agent);
    EXPECT_TRUE(m_logger->waitForLine("Unhandled message: id:-2"));
    EXPECT_TRUE(m_logger->waitForLine("Unhandled message: id:-1"));
    // Nothing was made, and the service still serves.
    EXPECT_EQ(m_inbox->count([](const Message&) { return true; }), 0u);
    send(udp, udpSendingRequest(5), m_agent);
    EXPECT_TRUE(m_inbox->take(isUdpSenderReady).message);
}

TEST_F(ProxyServiceTest, TcpConnectSessionsPlainAndTlsAreNamedAlike) {
    ActorRef service = startTcpService();
    Poco::Net::ServerSocket listener = loopbackListener();
    const int port = listener.address().port();

    send(service, connectRequest(31, port), m_agent);
    EXPECT_TRUE(m_inbox->take(isAddEndpoint(31)).message);
    Received connected = m_inbox->take(isTcpConnected);
    ASSERT_TRUE(connected.message);
    EXPECT_EQ(actorNameText(connected.sender), "TcpConnectSession31");
    EXPECT_EQ(connected.message->id, 31);

    // A TLS session to a closed port fails its connect at once, but is made
    // and named the same way.
    send(service, connectRequest(32, closedLoopbackTcpPort(), true, true), m_agent);
    EXPECT_TRUE(m_inbox->take(isAddEndpoint(32)).message);
    Received tls = m_inbox->take([](const Message& m) { return isTcpConnected(m) || isTcpFailed(m); });
    ASSERT_TRUE(tls.message);
    EXPECT_EQ(actorNameText(tls.sender), "TcpConnectSession32");
    EXPECT_EQ(tls.message->id, 32);
}

TEST_F(ProxyServiceTest, TcpBoundSessionWithoutAnAddressIsNamedForPortZero) {
    ActorRef service = startTcpService();
    auto request = newMessage(-1);
    TcpCreateBoundSession* create =
        request->protocol.mutable_v1()->mutable_tcp_proxy_control()->mutable_create_bound_session();
    create->set_create_for(17);
    create->mutable_bind()->set_backlog(5);
    create->mutable_bind()->set_pull_mode(false);
    *create->mutable_bind()->mutable_local_address() = loopback(0);
    send(service, request, m_agent);
    EXPECT_TRUE(m_inbox->take(isAddEndpoint(17)).message);
    Received bound = m_inbox->take([](const Message& m) { return isTcpBound(m) || isTcpFailed(m); });
    ASSERT_TRUE(bound.message && isTcpBound(*bound.message));
    EXPECT_EQ(actorNameText(bound.sender), "TcpBound0Session17");
    EXPECT_NE(bound.message->v1().tcp_event().bound().port(), 0u);
}

}  // namespace
