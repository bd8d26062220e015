// v1 connection sessions: one persistent connection, the cloud's requests in
// order, and the ways such a session ends.

#include <source_location>
#include <gtest/gtest.h>

#include "proxy/HttpTestSupport.h"

namespace {

class HttpConnectionSessionTest : public HttpProxyTest {
protected:
    // Opens connection session `id` and returns its connected event.
    Received open(int id, int port, std::source_location where = std::source_location::current()) {
        ActorRef service = m_services.empty() ? startService("HttpService", where) : m_services.front();
        return firstReport(service, connectionSession(id, port), id, where);
    }
    Received next(int id, std::source_location where = std::source_location::current()) {
        return m_inbox->take([id](const Message& m) { return m.id == id && isV1Report(m); }, where);
    }
};

TEST_F(HttpConnectionSessionTest, RequestsShareOneConnectionUntilTheCloudCloses) {
    CannedServer server({kOk}, false);
    Received connected = open(11, server.port());
    ASSERT_TRUE(connected.message && isTcpConnected(*connected.message))
        << connected.message->protocol.ShortDebugString();
    const TcpConnected& addresses = connected.message->v1().tcp_event().connected();
    EXPECT_EQ(addresses.remote_address().port(), static_cast<int>(server.port()));
    EXPECT_NE(addresses.local_address().port(), 0);
    const ActorRef session = connected.sender;
    EXPECT_EQ(actorNameText(session), "HttpConnection11");

    for (int i = 0; i < 3; ++i) {
        send(session, connectionRequest(11, v1Request("/r" + std::to_string(i))), m_agent);
        Received answer = next(11);
        ASSERT_TRUE(answer.message && isHttpResponse(*answer.message)) << answer.message->protocol.ShortDebugString();
        EXPECT_EQ(answer.message->v1().http_message().response().entity().data(), "ok");
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests(3).at(2).substr(0, 17), "GET /r2 HTTP/1.1\r");

    // The close is answered under the id of the command that asked for it.
    send(session, closeCommand(99, TCP_FULL_CLOSE), m_agent);
    Received closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closed.message->id, 99);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::CLOSED);
    ActorCell::awaitTermination(session);
}

TEST_F(HttpConnectionSessionTest, RequestsSentBeforeTheConnectionStandsAreServedInOrder) {
    CannedServer server({kOk}, false);
    ActorRef service = startService();
    send(service, connectionSession(12, server.port()), m_agent);
    Received registration = m_inbox->take(isAddEndpoint(12));
    ASSERT_TRUE(registration.message);
    // The session is the registration's sender: talk to it at once.
    send(registration.sender, connectionRequest(12, v1Request("/early1")), m_agent);
    send(registration.sender, connectionRequest(12, v1Request("/early2")), m_agent);
    ASSERT_TRUE(next(12).message);  // connected
    for (int i = 0; i < 2; ++i) {
        Received answer = next(12);
        ASSERT_TRUE(answer.message && isHttpResponse(*answer.message));
    }
    auto requests = server.requests(2);
    EXPECT_EQ(requests.at(0).substr(0, 11), "GET /early1");
    EXPECT_EQ(requests.at(1).substr(0, 11), "GET /early2");
}

TEST_F(HttpConnectionSessionTest, RequestsAndACloseSentWhileAResponseIsAwaitedKeepTheirOrder) {
    CannedServer server({kOk}, false);
    Received connected = open(14, server.port());
    ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
    const ActorRef session = connected.sender;
    // Sent without waiting: all but the first reach the worker while it
    // waits for a response, and are served after it.
    for (int i = 0; i < 3; ++i) send(session, connectionRequest(14, v1Request("/q" + std::to_string(i))), m_agent);
    send(session, closeCommand(98, TCP_FULL_CLOSE), m_agent);
    for (int i = 0; i < 3; ++i) {
        Received answer = next(14);
        ASSERT_TRUE(answer.message && isHttpResponse(*answer.message)) << answer.message->protocol.ShortDebugString();
        EXPECT_EQ(answer.message->v1().http_message().response().entity().data(), "ok");
    }
    Received closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closed.message->id, 98);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::CLOSED);
    auto requests = server.requests(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(requests.at(i).substr(0, 7), "GET /q" + std::to_string(i)) << i;
    EXPECT_EQ(server.connections(), 1);
    ActorCell::awaitTermination(session);
}

TEST_F(HttpConnectionSessionTest, CloseAllEndsTheSessionWithoutAReport) {
    CannedServer server({kOk}, false);
    Received connected = open(13, server.port());
    ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
    auto closeAll = newMessage(13);
    closeAll->protocol.mutable_v1()->mutable_tcp_command()->set_close_all(TCP_FULL_CLOSE);
    send(connected.sender, closeAll, m_agent);
    ActorCell::awaitTermination(connected.sender);
    EXPECT_EQ(m_inbox->count([](const Message& m) { return isV1Report(m); }), 0u);
}

TEST_F(HttpConnectionSessionTest, AServerThatSaysItClosesEndsTheSessionAsPeerClosed) {
    // The answer says the server closes: the session ends with it, however
    // late the server's close reaches the socket (here: at once, or not
    // before the test ends), and the next request never opens a connection
    // of its own.
    for (const bool closesAtOnce : {true, false}) {
        SCOPED_TRACE(closesAtOnce ? "closes at once" : "close held back");
        CannedServer server({"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"}, closesAtOnce);
        const int id = closesAtOnce ? 14 : 24;
        Received connected = open(id, server.port());
        ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
        send(connected.sender, connectionRequest(id, v1Request("/once")), m_agent);
        Received answer = next(id);
        ASSERT_TRUE(answer.message && isHttpResponse(*answer.message));
        send(connected.sender, connectionRequest(id, v1Request("/again")), m_agent);
        Received closed = next(id);
        ASSERT_TRUE(closed.message && isTcpClosed(*closed.message)) << closed.message->protocol.ShortDebugString();
        EXPECT_EQ(closedReason(closed), TcpConnectionClosed::PEER_CLOSED);
        ActorCell::awaitTermination(connected.sender);
        EXPECT_EQ(server.requests(1).size(), 1u);
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(HttpConnectionSessionTest, FailuresEndTheSession) {
    Received refused = open(15, closedLoopbackTcpPort());
    ASSERT_TRUE(refused.message && isTcpFailed(*refused.message));
    ActorCell::awaitTermination(refused.sender);

    CannedServer server({"HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
    Received connected = open(16, server.port());
    ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
    send(connected.sender, connectionRequest(16, v1Request("/bad")), m_agent);
    Received failed = next(16);
    ASSERT_TRUE(failed.message && isHttpException(*failed.message));
    EXPECT_EQ(failed.message->v1().http_exception().message(), "invalid protocol: HTTP/1.2");
    ActorCell::awaitTermination(connected.sender);
}

TEST_F(HttpConnectionSessionTest, AChunkedStartIsOnlyLoggedAndTheConnectionStays) {
    setKey("Agent.throttle-unhandled-logs", "0");
    // Passed on by the session, only logged by the worker.
    CannedServer keep({kOk}, false);
    Received connected = open(18, keep.port());
    ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
    auto chunked = newMessage(18);
    *chunked->protocol.mutable_v1()->mutable_http_message()->mutable_chunked_request_start() = v1Request("/c");
    send(connected.sender, chunked, m_agent);
    EXPECT_TRUE(m_logger->waitForLine("Unhandled message: id:18"));
    send(connected.sender, connectionRequest(18, v1Request("/after")), m_agent);
    Received answer = next(18);
    ASSERT_TRUE(answer.message && isHttpResponse(*answer.message));
}

TEST_F(HttpConnectionSessionTest, QuickSlowAndSplitAnswersEachReachTheirRequest) {
    // Quick answers are taken as they come; slow and split ones (whose head
    // or body comes later) are waited for through the select actor. Every
    // seventh is slow and every seventh split, over more requests than the
    // worker sends before it waits briefly again after a slow one.
    std::vector<std::string> answers;
    std::vector<std::string> bodies;
    for (int i = 0; i < 40; ++i) {
        const std::string body = "b" + std::to_string(100 + i);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
        if (i % 7 == 0) {
            answers.push_back(kCannedPause + head + body);
        } else if (i % 7 == 3) {
            answers.push_back(head + body.substr(0, 2) + kCannedPause + body.substr(2));
        } else {
            answers.push_back(head + body);
        }
        bodies.push_back(body);
    }
    CannedServer server(answers, false);
    Received connected = open(19, server.port());
    ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
    for (size_t i = 0; i < bodies.size(); ++i) {
        send(connected.sender, connectionRequest(19, v1Request("/n" + std::to_string(i))), m_agent);
        Received answer = next(19);
        ASSERT_TRUE(answer.message && isHttpResponse(*answer.message)) << i;
        EXPECT_EQ(answer.message->v1().http_message().response().entity().data(), bodies[i]) << i;
        EXPECT_EQ(answer.sender, connected.sender) << "reported in the session's name";
    }
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpConnectionSessionTest, ASecondCreatingRequestIsRefusedToItsOwnSender) {
    CannedServer server({kOk}, false);
    Received connected = open(20, server.port());
    ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
    auto other = std::make_shared<Inbox>();
    ActorRef asker = inboxActor("OtherAsker", other);
    send(connected.sender, connectionSession(20, server.port()), asker);
    Received refused = other->take([](const Message& m) { return m.id == 20 && isV1Report(m); });
    ASSERT_TRUE(refused.message && isHttpException(*refused.message));
    EXPECT_EQ(refused.message->v1().http_exception().message(), "session already created");
    EXPECT_EQ(refused.sender, connected.sender);
    ActorCell::awaitTermination(connected.sender);
    EXPECT_EQ(m_inbox->count([](const Message& m) { return m.id == 20 && isHttpException(m); }), 0u);
}

}  // namespace
