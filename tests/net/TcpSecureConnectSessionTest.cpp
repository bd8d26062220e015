// TLS connect sessions against a test CA made at test time.

#include <source_location>
#include <gtest/gtest.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/TcpSecureConnectSession.h"
#include "net/TcpSessionTestSupport.h"
#include "net/TestCertificates.h"

namespace {

using Secure = TcpSecureConnectSession<Poco::Net::SecureStreamSocket>;

class TcpSecureConnectSessionTest : public SessionTest {
protected:
    static void SetUpTestSuite() {
        initNetworkSecurity();
        s_certificates = new TestCertificates();
        s_certificates->makeCa("trusted");
        s_certificates->makeCa("stranger");
        s_certificates->makeServer("good", "trusted");
        s_certificates->makeServer("unknown", "stranger");
        // Trusted, but for another host: loopback is no exception.
        s_certificates->makeServer("elsewhere", "trusted", "DNS:elsewhere.example,IP:192.0.2.7");
        s_certificates->trust("trusted", *clientContextVerifying());
    }
    static void TearDownTestSuite() {
        delete s_certificates;
        s_certificates = nullptr;
    }

    void SetUp() override {
        SessionTest::SetUp();
        m_handler = inboxActor("Agent", m_inbox);
    }
    void TearDown() override {
        m_handler.reset();
        SessionTest::TearDown();
    }

    // Connects a TLS session to a fresh echo server; the first event.
    Received connect(const std::string& server, bool noCert, ActorRef& session, std::source_location where = std::source_location::current()) {
        m_server = std::make_unique<TlsEchoServer>(*s_certificates, server);
        session = spawn(Secure::props(m_handler, 11, noCert), "TcpConnectSession11");
        send(session, connectRequest(11, m_server->address().port(), true, noCert), m_handler);
        m_inbox->take(isAddEndpoint(11), where);
        return m_inbox->take([](const Message& m) { return isTcpConnected(m) || isTcpFailed(m); }, where);
    }

    void finish(const ActorRef& session) {
        send(session, closeCommand(11, TCP_FULL_CLOSE), m_handler);
        ActorCell::awaitTermination(session);
        m_server.reset();
    }

    static TestCertificates* s_certificates;
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    ActorRef m_handler;
    std::unique_ptr<TlsEchoServer> m_server;
};

TestCertificates* TcpSecureConnectSessionTest::s_certificates = nullptr;

TEST_F(TcpSecureConnectSessionTest, TrustedPeerConnectsAndEchoesThroughTls) {
    ActorRef session;
    Received first = connect("good", false, session);
    ASSERT_TRUE(first.message);
    ASSERT_TRUE(isTcpConnected(*first.message));
    send(session, registerCommand(11, false), m_handler);
    send(session, writeCommand(11, "over tls"), m_handler);
    std::string echoed;
    while (echoed.size() < 8) {
        Received item = m_inbox->take(isTcpReceived);
        ASSERT_TRUE(item.message);
        echoed += item.message->v1().tcp_event().received();
    }
    EXPECT_EQ(echoed, "over tls");
    finish(session);
}

TEST_F(TcpSecureConnectSessionTest, UntrustedPeerFailsWithValidation) {
    // An unknown issuer, and a trusted issuer's certificate for another host:
    // the loopback address the session connects to is no exception.
    for (const char* server : {"unknown", "elsewhere"}) {
        ActorRef session;
        Received first = connect(server, false, session);
        ASSERT_TRUE(first.message) << server;
        EXPECT_TRUE(isTcpFailed(*first.message)) << server;
        finish(session);
    }
}

TEST_F(TcpSecureConnectSessionTest, ConfirmedCloseSendsCloseNotifyAndEndsWhenThePeerCloses) {
    ActorRef session;
    Received first = connect("good", false, session);
    ASSERT_TRUE(first.message);
    ASSERT_TRUE(isTcpConnected(*first.message));
    send(session, registerCommand(11, false), m_handler);
    send(session, writeCommand(11, "last words"), m_handler);
    send(session, closeCommand(11, TCP_CONFIRMED_CLOSE), m_handler);
    // The echo server answers, reads the close and ends its side in turn.
    std::string echoed;
    while (echoed.size() < 10) {
        Received item = m_inbox->take(isTcpReceived);
        ASSERT_TRUE(item.message);
        echoed += item.message->v1().tcp_event().received();
    }
    EXPECT_EQ(echoed, "last words");
    Received closed = m_inbox->take(isTcpClosed);
    ASSERT_TRUE(closed.message);
    EXPECT_EQ(closedReason(closed), TcpConnectionClosed::CONFIRMED_CLOSED);
    ActorCell::awaitTermination(session);
    m_server.reset();
}

TEST_F(TcpSecureConnectSessionTest, UntrustedPeerConnectsWithoutValidation) {
    ActorRef session;
    Received first = connect("unknown", true, session);
    ASSERT_TRUE(first.message);
    EXPECT_TRUE(isTcpConnected(*first.message));
    finish(session);
}

TEST_F(TcpSecureConnectSessionTest, LargeEchoWithWindowOneCompletesThroughTlsBuffers) {
    setKey("TcpConnection.window-size", "1");
    ActorRef session;
    Received first = connect("good", false, session);
    ASSERT_TRUE(first.message);
    ASSERT_TRUE(isTcpConnected(*first.message));
    send(session, registerCommand(11, false), m_handler);
    const std::string data = patternBytes(1024 * 1024);
    send(session, writeCommand(11, data), m_handler);
    std::string echoed;
    while (echoed.size() < data.size()) {
        Received item = m_inbox->take(isTcpReceived);  // released at once
        ASSERT_TRUE(item.message);
        echoed += item.message->v1().tcp_event().received();
    }
    EXPECT_TRUE(echoed == data);
    finish(session);
}

}  // namespace
