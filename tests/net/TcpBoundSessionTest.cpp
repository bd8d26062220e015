// A TCP bound session on loopback: the bound port, accepted connections that
// register their own ids and flow like any connection, and failed binds.

#include <gtest/gtest.h>

#include "Sanitizers.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/net/LocalSessionId.h"
#include "agentlib/net/TcpSessionProps.h"
#include "agentlib/net/TcpBoundSession.h"
#include "net/TcpSessionTestSupport.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>
#include "LoopbackListener.h"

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

// Takes every free descriptor of the process under a lowered soft limit,
// and gives them back (and the limit) when it goes.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        if (DIR* dir = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
            closedir(dir);
        }
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 64;
        setrlimit(RLIMIT_NOFILE, &lowered);
        while (true) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            m_taken.push_back(fd);
        }
    }
    ~DescriptorExhaustion() { release(); }
    void release() {
        for (int fd : m_taken) ::close(fd);
        m_taken.clear();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved{};
    std::vector<int> m_taken;
};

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

TEST_F(TcpBoundSessionTest, OutOfDescriptorsWarnsOnceAndRetriesInsteadOfSpinning) {
#if defined(KESTO_ADDRESS_SANITIZER)
    // The sanitizers' runtime checks need descriptors of their own and fail
    // on every thread while none is free; the plain build runs this test.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    ActorRef session = spawn(Bound::props(m_handler, 6), "TcpBound0Session6");
    send(session, bindRequest(6, 0), m_service);
    Received bound = m_inbox->take(isTcpBound);
    ASSERT_TRUE(bound.message);
    const auto port = static_cast<Poco::UInt16>(bound.message->v1().tcp_event().bound().port());
    // The client's own descriptor exists before the process runs out.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string warning = "Accepting connection failed code:" + std::to_string(EMFILE);
    EXPECT_FALSE(m_logger->countContaining(warning));
    bool warned = false;
    {
        DescriptorExhaustion exhaustion;
        if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) warned = m_logger->waitForLine(warning);
    }
    EXPECT_TRUE(warned);
    // The timed retry takes the waiting connection once descriptors are back.
    Received surrogate = m_inbox->take(isSurrogate);
    EXPECT_TRUE(surrogate.message);
    EXPECT_EQ(m_logger->countContaining("Accepting connection failed"), 1u);
    ::close(client);
    stopAndWait(session);
}

TEST_F(TcpBoundSessionTest, AcceptingPausesAtTheCapOfUnregisteredConnections) {
    setKey("TcpBoundSession.max-pending-connections", "2");
    ActorRef session = spawn(Bound::props(m_handler, 8), "TcpBound0Session8");
    send(session, bindRequest(8, 0), m_service);
    Received bound = m_inbox->take(isTcpBound);
    ASSERT_TRUE(bound.message);
    const auto port = static_cast<Poco::UInt16>(bound.message->v1().tcp_event().bound().port());
    std::vector<Poco::Net::StreamSocket> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(Poco::Net::SocketAddress("127.0.0.1", port));
    std::vector<Received> accepted;
    for (int i = 0; i < 2; ++i) {
        accepted.push_back(m_inbox->take(isSurrogate));
        ASSERT_TRUE(accepted.back().message);
    }
    EXPECT_EQ(m_inbox->count(isSurrogate), 0u);
    // A registration frees a place: the third connection is accepted.
    const int id = accepted[0].message->id;
    send(accepted[0].sender, registerCommand(id, false), m_handler);
    ASSERT_TRUE(m_inbox->take(isSurrogate).message);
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
    Poco::Net::ServerSocket busy = loopbackListener();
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
