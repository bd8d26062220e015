// The TCP connection actor through a plain connect session, over real
// loopback sockets, with an inbox actor standing in for the agent.

#include <gtest/gtest.h>

#include <Poco/Net/NetException.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/net/LocalSessionId.h"
#include "agentlib/net/TcpConnectSession.h"
#include "agentlib/net/TcpConnectSessionBase.h"
#include "net/TcpSessionTestSupport.h"
#include "LoopbackListener.h"

namespace {

using Plain = TcpConnectSession<Poco::Net::StreamSocket>;

class TcpConnectSessionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        m_handler = inboxActor("Agent", m_inbox);
        m_acks = inboxActor("Producer", m_ackInbox);
    }

    // A session connected to the listener, registered, with the peer accepted.
    void connectAndRegister(int id, bool keepOpen = false, bool registerIt = true, int sendBuffer = 0) {
        m_id = id;
        m_session = spawn(Plain::props(m_handler, id), "TcpConnectSession" + std::to_string(id));
        send(m_session, connectRequest(id, m_listener.address().port(), false, false, sendBuffer), m_handler);
        ASSERT_TRUE(m_inbox->take(isAddEndpoint(id)).message);
        Received connected = m_inbox->take(isTcpConnected);
        ASSERT_TRUE(connected.message);
        m_connected = connected.message->v1().tcp_event().connected();
        m_peer = m_listener.acceptConnection();
        if (registerIt) send(m_session, registerCommand(id, keepOpen), m_handler);
    }

    void TearDown() override {
        m_handler.reset();
        m_acks.reset();
        m_session.reset();
        SessionTest::TearDown();
    }

    std::string takeReceived() {
        Received item = m_inbox->take(isTcpReceived);
        return item.message ? item.message->v1().tcp_event().received() : std::string("<none>");
    }

    // Acks counted by the producer once everything told to it was handled.
    size_t acksSoFar() {
        drain(m_acks, m_ackInbox);
        return m_ackInbox->count(isAck);
    }

    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_ackInbox = std::make_shared<Inbox>();
    ActorRef m_handler;
    ActorRef m_acks;
    ActorRef m_session;
    int m_id = 0;
    TcpConnected m_connected;
    Poco::Net::ServerSocket m_listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::Net::StreamSocket m_peer;
};

TEST_F(TcpConnectSessionTest, RegistersThenReportsBothAddressesOfTheConnection) {
    connectAndRegister(7, false, false);
    EXPECT_EQ(toSocketAddress(m_connected.remote_address(), 0), m_listener.address());
    EXPECT_EQ(toSocketAddress(m_connected.local_address(), 0), m_peer.peerAddress());
}

TEST_F(TcpConnectSessionTest, WritesReachThePeerAndEachIsAcknowledgedOnce) {
    connectAndRegister(7);
    send(m_session, writeCommand(7, "hello", m_acks), m_handler);
    send(m_session, writeCommand(7, " world", m_acks), m_handler);
    EXPECT_EQ(readExactly(m_peer, 11), "hello world");
    // Both acknowledgements, and no third once the writes are long gone.
    ASSERT_TRUE(m_ackInbox->take(isAck).message);
    ASSERT_TRUE(m_ackInbox->take(isAck).message);
    EXPECT_EQ(acksSoFar(), 0u);
}

TEST_F(TcpConnectSessionTest, PeerBytesArriveAsReceivedEventsUnderTheSessionId) {
    connectAndRegister(9);
    m_peer.sendBytes("echo", 4);
    Received item = m_inbox->take(isTcpReceived);
    ASSERT_TRUE(item.message);
    EXPECT_EQ(item.message->id, 9);
    EXPECT_EQ(item.sender, m_session);
    EXPECT_EQ(item.message->v1().tcp_event().received(), "echo");
}

TEST_F(TcpConnectSessionTest, WindowOfOneStopsReadingUntilTheChunkIsReleased) {
    setKey("TcpConnection.window-size", "1");
    connectAndRegister(7);
    m_peer.sendBytes("a", 1);
    Received first = m_inbox->take(isTcpReceived);
    ASSERT_TRUE(first.message);
    m_peer.sendBytes("b", 1);
    // A write round trip shows the connection is working meanwhile.
    send(m_session, writeCommand(7, "ping"), m_handler);
    EXPECT_EQ(readExactly(m_peer, 4), "ping");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_inbox->count(isTcpReceived), 0u);
    first = Received();  // the release acknowledges the chunk
    EXPECT_EQ(takeReceived(), "b");
}

TEST_F(TcpConnectSessionTest, WindowZeroReadsWithoutWaitingForReleases) {
    setKey("TcpConnection.window-size", "0");
    connectAndRegister(7);
    std::string all;
    std::vector<Received> held;
    for (int i = 0; i < 3; ++i) {
        std::string part(1000, static_cast<char>('x' + i));
        m_peer.sendBytes(part.data(), static_cast<int>(part.size()));
        while (all.size() < 1000u * static_cast<size_t>(i + 1)) {
            held.push_back(m_inbox->take(isTcpReceived));
            ASSERT_TRUE(held.back().message);
            all += held.back().message->v1().tcp_event().received();
        }
    }
    EXPECT_EQ(all, std::string(1000, 'x') + std::string(1000, 'y') + std::string(1000, 'z'));
}

TEST_F(TcpConnectSessionTest, LargeWriteToASlowReaderIsAcknowledgedOnceAfterItsLastByte) {
    // Small buffers on both ends, so the kernel cannot take the whole write.
    m_listener.close();
    m_listener = Poco::Net::ServerSocket();
    m_listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    m_listener.setReceiveBufferSize(32768);
    m_listener.listen(4);
    connectAndRegister(7, false, true, 32768);
    const size_t size = 4 * 1024 * 1024;
    const std::string data = patternBytes(size);
    send(m_session, writeCommand(7, data, m_acks), m_handler);
    std::string got = readExactly(m_peer, size / 2);
    EXPECT_EQ(acksSoFar(), 0u);
    got += readExactly(m_peer, size - got.size());
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(m_ackInbox->take(isAck).message);
    // Nothing more once the connection and its queue are gone.
    send(m_session, closeCommand(7, TCP_FULL_CLOSE), m_handler);
    ActorCell::awaitTermination(m_session);
    EXPECT_EQ(acksSoFar(), 0u);
}

TEST_F(TcpConnectSessionTest, WritesBeyondTheQueueBoundToAPeerThatNeverReadsAreRefused) {
    setKey("TcpConnection.max-queued-bytes", std::to_string(1024 * 1024));
    connectAndRegister(7, false, true, 32768);
    m_peer.setReceiveBufferSize(16384);
    const std::string chunk = patternBytes(1024 * 1024);
    // The first write is queued whatever its size; the kernel takes only
    // part of it, so every later one would pass the bound.
    for (int i = 0; i < 4; ++i) send(m_session, writeCommand(7, chunk, m_acks), m_handler);
    for (int i = 0; i < 3; ++i) {
        Received failed = m_inbox->take(isTcpFailed);
        ASSERT_TRUE(failed.message);
        EXPECT_EQ(failed.message->id, 7);
        EXPECT_EQ(failed.message->v1().tcp_event().command_failed().write().size(), chunk.size());
    }
    // Each refused write is released at once; the queued one only when sent.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_ackInbox->take(isAck).message);
    EXPECT_TRUE(readExactly(m_peer, chunk.size()) == chunk);
    ASSERT_TRUE(m_ackInbox->take(isAck).message);
    // With the queue drained, writes are taken again.
    send(m_session, writeCommand(7, "more"), m_handler);
    EXPECT_EQ(readExactly(m_peer, 4), "more");
    EXPECT_EQ(m_inbox->count(isTcpFailed), 0u);
    EXPECT_EQ(m_logger->countContaining("write of 1048576 bytes refused"), 3u);
}

TEST_F(TcpConnectSessionTest, FullCloseAnswersClosedAndDropsQueuedWritesWithTheirAcknowledgement) {
    connectAndRegister(7);
    m_peer.setReceiveBufferSize(16384);
    send(m_session, writeCommand(7, patternBytes(8 * 1024 * 1024), m_acks), m_handler);
    send(m_session, closeCommand(7, TCP_FULL_CLOSE), m_handler);
    Received closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::CLOSED);
    ActorCell::awaitTermination(m_session);
    // The dropped write is released: its one acknowledgement.
    ASSERT_TRUE(m_ackInbox->take(isAck).message);
    EXPECT_EQ(acksSoFar(), 0u);
}

TEST_F(TcpConnectSessionTest, ConfirmedCloseDrainsQueuedWritesThenHalfClosesAndWaitsForThePeer) {
    connectAndRegister(7);
    const std::string data = patternBytes(2 * 1024 * 1024);
    send(m_session, writeCommand(7, data, m_acks), m_handler);
    send(m_session, closeCommand(7, TCP_CONFIRMED_CLOSE), m_handler);
    // Writes after the close are ignored.
    send(m_session, writeCommand(7, "late"), m_handler);
    EXPECT_TRUE(readExactly(m_peer, data.size()) == data);
    char byte;
    EXPECT_EQ(m_peer.receiveBytes(&byte, 1), 0);  // the half-close after the drain
    EXPECT_EQ(m_inbox->count(isTcpClosed), 0u);
    m_peer.shutdownSend();
    Received closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::CONFIRMED_CLOSED);
    ActorCell::awaitTermination(m_session);
}

TEST_F(TcpConnectSessionTest, AbortResetsTheConnection) {
    connectAndRegister(7);
    send(m_session, closeCommand(7, TCP_ABORT), m_handler);
    Received closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::ABORTED);
    ActorCell::awaitTermination(m_session);
    m_peer.setReceiveTimeout(Poco::Timespan(60, 0));
    char byte;
    EXPECT_THROW(m_peer.receiveBytes(&byte, 1), Poco::Net::ConnectionResetException);
}

TEST_F(TcpConnectSessionTest, CloseCommandsBeforeRegistrationAnswerAtOnce) {
    const std::pair<TcpCloseCommand, TcpConnectionClosed::Reason> cases[] = {
        {TCP_FULL_CLOSE, TcpConnectionClosed::CLOSED},
        {TCP_CONFIRMED_CLOSE, TcpConnectionClosed::CONFIRMED_CLOSED},
        {TCP_ABORT, TcpConnectionClosed::ABORTED}};
    int id = 20;
    for (const auto& [command, reason] : cases) {
        connectAndRegister(++id, false, false);
        send(m_session, closeCommand(id, command), m_handler);
        Received closed = m_inbox->take(isTcpClosed);
        ASSERT_TRUE(closed.message) << command;
        EXPECT_EQ(closedReason(closed), reason);
        ActorCell::awaitTermination(m_session);
    }
}

TEST_F(TcpConnectSessionTest, PeerCloseWithKeepOpenIsReportedOnceAndWritesStillFlow) {
    connectAndRegister(7, true);
    m_peer.shutdownSend();
    Received closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::PEER_CLOSED);
    send(m_session, writeCommand(7, "still here"), m_handler);
    EXPECT_EQ(readExactly(m_peer, 10), "still here");
    EXPECT_EQ(m_inbox->count(isTcpClosed), 0u);
    // A confirmed close now finishes at once.
    send(m_session, closeCommand(7, TCP_CONFIRMED_CLOSE), m_handler);
    closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::CONFIRMED_CLOSED);
    ActorCell::awaitTermination(m_session);
}

TEST_F(TcpConnectSessionTest, PeerCloseWithoutKeepOpenEndsTheSessionSilently) {
    connectAndRegister(7, false);
    m_peer.shutdownSend();
    ActorCell::awaitTermination(m_session);
    EXPECT_EQ(m_inbox->count(isTcpClosed), 0u);
}

TEST_F(TcpConnectSessionTest, ResetPeerStopsAWriteOnlyConnectionInsteadOfSpinning) {
    connectAndRegister(7, true);
    m_peer.shutdownSend();
    ASSERT_TRUE(m_inbox->take(isTcpClosed).message);
    // The peer goes away with a reset; writes then fail with reset / broken pipe.
    m_peer.setLinger(true, 0);
    m_peer.close();
    for (int i = 0; i < 64 && m_session->state() != ActorCell::DEAD; ++i) {
        send(m_session, writeCommand(7, patternBytes(65536)), m_handler);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ActorCell::awaitTermination(m_session);
}

TEST_F(TcpConnectSessionTest, WithoutRegistrationTheSessionEndsAfterTheRegisterTimeout) {
    setKey("TcpConnection.register-timeout", "150");
    connectAndRegister(7, false, false);
    ActorCell::awaitTermination(m_session);
    EXPECT_EQ(m_logger->countContaining("timeout waiting for Register message for 127.0.0.1:" +
                                        std::to_string(m_listener.address().port())),
              1u);
}

TEST_F(TcpConnectSessionTest, RefusedConnectAnswersCommandFailedWithTheRequest) {
    const int port = closedLoopbackTcpPort();
    ActorRef session = spawn(Plain::props(m_handler, 5), "TcpConnectSession5");
    auto request = connectRequest(5, port);
    send(session, request, m_handler);
    Received failed = m_inbox->take(isTcpFailed);
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(failed.message->id, 5);
    EXPECT_EQ(failed.message->v1().tcp_event().command_failed().connect().SerializeAsString(),
              request->v1().tcp_proxy_control().create_connect_session().connect().SerializeAsString());
    // The failed session stays until the handler closes it.
    send(session, closeCommand(5, TCP_ABORT), m_handler);
    Received closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::ABORTED);
    ActorCell::awaitTermination(session);
}

TEST(TcpConnectTimeout, RequestTimeoutWinsElseTheLinuxDefaultSetting) {
    TcpConnect connect;
    connect.mutable_timeout()->set_nsec(2500000000LL);
    EXPECT_EQ(tcpConnectTimeoutUs(connect), 2500000);
    connect.clear_timeout();
    auto storage = std::make_shared<StorageVolatile>();
    Config::global().reset();
    Config::global().addStorage(storage);
    EXPECT_EQ(tcpConnectTimeoutUs(connect), 21000000);
    storage->set("TcpConnectSession.default-connect-timeout-ms", "5000");
    EXPECT_EQ(tcpConnectTimeoutUs(connect), 5000000);
    // A zero or negative time-out in the request is no limit: the default holds.
    for (int64_t nsec : {int64_t{0}, int64_t{-1000}}) {
        connect.mutable_timeout()->set_nsec(nsec);
        EXPECT_EQ(tcpConnectTimeoutUs(connect), 5000000) << nsec;
    }
    connect.clear_timeout();
    storage->set("TcpConnectSession.default-connect-timeout-ms", "0");
    EXPECT_EQ(tcpConnectTimeoutUs(connect), 0);
    Config::global().reset();
}

TEST(LocalSessionIds, StartAboveTheCloudsRangeAndStepByTwo) {
    int32_t first = nextLocalSessionId();
    int32_t second = nextLocalSessionId();
    EXPECT_GE(first, kFirstLocalSessionId);
    EXPECT_EQ(first % 2, 0);
    EXPECT_EQ(second, first + 2);
}

}  // namespace
