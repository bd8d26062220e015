// A TCP bound session on loopback: the bound port, accepted connections that
// register their own ids and flow like any connection, and failed binds.

#include <gtest/gtest.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/net/LocalSessionId.h"
#include "agentlib/net/TcpSessionProps.h"
#include "agentlib/net/TcpBoundSession.h"
#include "net/TcpSessionTestSupport.h"

namespace {

using Bound = TcpBoundSession<Poco::Net::ServerSocket>;

std::shared_ptr<Message> bindRequest(int id, int port) {
    auto message = newMessage(-1);
    TcpCreateBoundSession* create =
        message->protocol.mutable_v1()->mutable_tcp_proxy_control()->mutable_create_bound_session();
    create->set_create_for(id);
    *create->mutable_bind()->mutable_local_address() = loopback(port);
    create->mutable_bind()->set_backlog(5);
    create->mutable_bind()->set_pull_mode(false);
    return message;
}

class TcpBoundSessionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        registerTcpSessionProps();
        m_handler = inboxActor("Agent", m_inbox);
        m_service = inboxActor("TcpService", m_serviceInbox);
    }
    void TearDown() override {
        m_handler.reset();
        m_service.reset();
        SessionTest::TearDown();
    }

    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_serviceInbox = std::make_shared<Inbox>();
    ActorRef m_handler;
    ActorRef m_service;
};

TEST_F(TcpBoundSessionTest, PortZeroReportsTheRealPortAndAcceptedConnectionsRegisterAndFlow) {
    ActorRef session = spawn(Bound::props(m_handler, 3), "TcpBound0Session3");
    send(session, bindRequest(3, 0), m_service);
    ASSERT_TRUE(m_inbox->take(isAddEndpoint(3)).message);
    Received bound = m_inbox->take(isTcpBound);
    ASSERT_TRUE(bound.message);
    EXPECT_EQ(bound.message->id, 3);
    const int port = bound.message->v1().tcp_event().bound().port();
    ASSERT_NE(port, 0);

    for (int round = 0; round < 2; ++round) {
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        Received surrogate = m_inbox->take(isSurrogate);
        ASSERT_TRUE(surrogate.message);
        const int id = surrogate.message->id;
        const auto& create = surrogate.message->v1().tcp_proxy_control().create_connection_surrogate();
        EXPECT_GE(id, kFirstLocalSessionId);
        EXPECT_EQ(create.create_for(), id);
        EXPECT_EQ(toSocketAddress(create.connected().remote_address(), 0), client.address());
        EXPECT_EQ(toSocketAddress(create.connected().local_address(), 0), client.peerAddress());
        EXPECT_EQ(actorNameText(surrogate.sender), "TcpAcceptedConnection" + std::to_string(id));
        // Its id was registered before the surrogate went out.
        EXPECT_EQ(m_inbox->count(isAddEndpoint(id)), 1u);
        m_inbox->take(isAddEndpoint(id));

        ActorRef accepted = surrogate.sender;
        send(accepted, registerCommand(id, false), m_handler);
        send(accepted, writeCommand(id, "welcome"), m_handler);
        EXPECT_EQ(readExactly(client, 7), "welcome");
        client.sendBytes("reply", 5);
        Received received = m_inbox->take(isTcpReceived);
        ASSERT_TRUE(received.message);
        EXPECT_EQ(received.message->id, id);
        EXPECT_EQ(received.message->v1().tcp_event().received(), "reply");
        send(accepted, closeCommand(id, TCP_FULL_CLOSE), m_handler);
        ActorCell::awaitTermination(accepted);
    }
    stopAndWait(session);
}

TEST_F(TcpBoundSessionTest, SecondCreateFailsAndEndsTheSession) {
    ActorRef session = spawn(Bound::props(m_handler, 4), "TcpBound0Session4");
    send(session, bindRequest(4, 0), m_service);
    ASSERT_TRUE(m_inbox->take(isTcpBound).message);
    auto second = bindRequest(4, 0);
    send(session, second, m_service);
    Received failed = m_inbox->take(isTcpFailed);
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(failed.message->v1().tcp_event().command_failed().bind().SerializeAsString(),
              second->v1().tcp_proxy_control().create_bound_session().bind().SerializeAsString());
    ActorCell::awaitTermination(session);
}

TEST_F(TcpBoundSessionTest, BusyPortFailsCleanlyWithALogLine) {
    Poco::Net::ServerSocket busy(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = busy.address().port();
    ActorRef session = spawn(Bound::props(m_handler, 5), "TcpBoundSession5");
    send(session, bindRequest(5, port), m_service);
    Received failed = m_inbox->take(isTcpFailed);
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(failed.message->v1().tcp_event().command_failed().bind().local_address().port(), port);
    ActorCell::awaitTermination(session);
    EXPECT_EQ(m_logger->countContaining("bind/listen to 127.0.0.1:" + std::to_string(port) + " failed code:"), 1u);
}

}  // namespace
