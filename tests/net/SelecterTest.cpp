// Readiness requests through the installed select front, over real loopback
// sockets: the road every socket-owning actor takes.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/MulticastSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "net/DescriptorLimit.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/Selecter.h"
#include "LoopbackListener.h"

namespace {

using Clock = std::chrono::steady_clock;
using Socket = std::shared_ptr<Poco::Net::DatagramSocket>;

Socket sharedBoundUdp() {
    return std::make_shared<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), false);
}

void sendTo(const Socket& target) {
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    sender.sendTo("x", 1, target->address());
}

std::string replyText(const std::string& who, int fd, int ops) {
    return who + " " + std::to_string(fd) + " " + std::to_string(ops);
}

class SelecterTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        startSystem();
        m_installer = spawn(scripted([this](ScriptedActor& actor) {
                                actor.onStart = [] { Selecter::installGlobal(); };
                                actor.onMessage = [this](const MessagePtr& message) { runQueued(message); };
                            }),
                            "Installer");
        // The front exists once the installer has started.
        runIn(m_installer, [] {});
        ASSERT_TRUE(m_probe.waitFor("ran"));
        ASSERT_NE(g_selecter.load(), nullptr);
    }

    void TearDown() override {
        // First, so that its wake-up ends a cycle in progress: a stop alone
        // would wait for the cycle's end.
        Selecter::resetGlobal();
        m_installer.reset();
        ActorTest::TearDown();
    }

    // An actor that runs queued functions and records the replies it gets.
    ActorRef requester(const std::string& name) {
        return spawn(scripted([this, name](ScriptedActor& actor) {
                         actor.onMessage = [this, name](const MessagePtr& message) {
                             if (message->v1().internal().has_selecter()) {
                                 const auto& selecter = message->v1().internal().selecter();
                                 m_probe.record(replyText(name, selecter.fd(), selecter.ops()));
                             } else {
                                 runQueued(message);
                             }
                         };
                     }),
                     name);
    }

    void runIn(const ActorRef& actor, std::function<void()> action) {
        int key;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            key = ++m_nextAction;
            m_actions[key] = std::move(action);
        }
        actor->tell(ActorRef(), testMessage(key));
    }

    void runQueued(const MessagePtr& message) {
        // The installer, a watcher, also hears of the select actor's end.
        if (!message->v1().internal().has_test()) return;
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto it = m_actions.find(testValue(message));
            if (it == m_actions.end()) {
                ADD_FAILURE() << "unexpected message " << message->id << " " << message->protocol.ShortDebugString();
                return;
            }
            action = std::move(it->second);
            m_actions.erase(it);
        }
        action();
        m_probe.record("ran");
    }

    // Asks from inside `actor`.
    template <class T>
    void select(const ActorRef& actor, const std::shared_ptr<T>& socket, int ops, long long timeoutMs) {
        runIn(actor, [socket, ops, timeoutMs] { SelecterBase::select(socket, ops, timeoutMs); });
    }

    ActorRef m_installer;
    Probe m_probe;
    std::mutex m_lock;
    std::map<int, std::function<void()>> m_actions;
    int m_nextAction = 0;
};

TEST_F(SelecterTest, ReadyDirectionsAreReported) {
    ActorRef a = requester("A");
    auto udp = sharedBoundUdp();
    sendTo(udp);
    select(a, udp, 1, -1);
    EXPECT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*udp), 1)));

    Poco::Net::ServerSocket listener = loopbackListener();
    auto client = std::make_shared<Poco::Net::StreamSocket>();
    client->connect(listener.address());
    Poco::Net::StreamSocket server = listener.acceptConnection();
    select(a, client, 1 | 2, -1);
    EXPECT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*client), 2)));
}

TEST_F(SelecterTest, TimeoutIsAnsweredWithZeroWhileOtherSocketsStayIdle) {
    ActorRef a = requester("A");
    auto idleForever = sharedBoundUdp();
    auto idleBriefly = sharedBoundUdp();
    select(a, idleForever, 1, -1);
    auto started = Clock::now();
    select(a, idleBriefly, 1, 250);
    ASSERT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*idleBriefly), 0)));
    // Never early; how late depends on the machine's load.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_EQ(m_probe.count(replyText("A", pocoSockfd(*idleForever), 0)), 0u);
}

TEST_F(SelecterTest, ARequestDuringALongCycleIsTakenUpAtOnce) {
    ActorRef a = requester("A");
    ActorRef b = requester("B");
    auto idle = sharedBoundUdp();
    select(a, idle, 1, -1);
    ASSERT_TRUE(m_probe.waitFor("ran", 2));
    auto ready = sharedBoundUdp();
    sendTo(ready);
    auto started = Clock::now();
    select(b, ready, 1, -1);
    ASSERT_TRUE(m_probe.waitFor(replyText("B", pocoSockfd(*ready), 1)));
    // Without the wake-up this would take the cycle's full ten seconds.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(9));
}

TEST_F(SelecterTest, ANewerRequestReplacesTheOlderOne) {
    ActorRef a = requester("A");
    auto udp = sharedBoundUdp();
    select(a, udp, 1, 60'000);
    select(a, udp, 1, 0);
    ASSERT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*udp), 0)));
    sendTo(udp);
    // A later immediate answer proves the select actor is past the data.
    auto other = sharedBoundUdp();
    select(a, other, 0, -1);
    ASSERT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*other), 7)));
    EXPECT_EQ(m_probe.count(replyText("A", pocoSockfd(*udp), 1)), 0u);
    EXPECT_EQ(m_probe.count(replyText("A", pocoSockfd(*udp), 0)), 1u);
}

TEST_F(SelecterTest, CancelIsAcknowledgedAndTheRequestDropped) {
    ActorRef a = requester("A");
    auto udp = sharedBoundUdp();
    select(a, udp, 1, -1);
    select(a, udp, -1, -1);
    ASSERT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*udp), -1)));
    sendTo(udp);
    auto other = sharedBoundUdp();
    select(a, other, 0, -1);
    ASSERT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*other), 7)));
    EXPECT_EQ(m_probe.count(replyText("A", pocoSockfd(*udp), 1)), 0u);
}

TEST_F(SelecterTest, ARequestKeepsItsSocketOpenUntilAnswered) {
    ActorRef a = requester("A");
    auto udp = sharedBoundUdp();
    std::weak_ptr<Poco::Net::DatagramSocket> weak = udp;
    int fd = pocoSockfd(*udp);
    Poco::Net::SocketAddress address = udp->address();
    select(a, udp, 1, -1);
    ASSERT_TRUE(m_probe.waitFor("ran", 2));
    udp.reset();
    EXPECT_FALSE(weak.expired());
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    sender.sendTo("x", 1, address);
    ASSERT_TRUE(m_probe.waitFor(replyText("A", fd, 1)));
}

TEST_F(SelecterTest, ADeadRequestersSocketsLeaveTheEngine) {
    ActorRef a = requester("A");
    ActorRef b = requester("B");
    auto udp = sharedBoundUdp();
    select(a, udp, 1, -1);
    ASSERT_TRUE(m_probe.waitFor("ran", 2));
    stopAndWait(a);
    sendTo(udp);
    select(b, udp, 1, -1);
    ASSERT_TRUE(m_probe.waitFor(replyText("B", pocoSockfd(*udp), 1)));
    EXPECT_EQ(m_probe.count(replyText("A", pocoSockfd(*udp), 1)), 0u);
}

TEST_F(SelecterTest, MoreThan1024SocketsWork) {
    constexpr size_t kSockets = 1100;
    raiseDescriptorLimitOrSkip(kSockets + 128);
    if (HasFatalFailure() || IsSkipped()) return;
    ActorRef a = requester("A");
    std::vector<Socket> sockets;
    for (size_t i = 0; i < kSockets; ++i) sockets.push_back(sharedBoundUdp());
    ASSERT_GT(pocoSockfd(*sockets.back()), 1024);
    runIn(a, [&sockets] {
        for (const Socket& socket : sockets) SelecterBase::select(socket, 1, -1);
    });
    ASSERT_TRUE(m_probe.waitFor("ran", 2));
    sendTo(sockets.back());
    sendTo(sockets[7]);
    EXPECT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*sockets.back()), 1)));
    EXPECT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*sockets[7]), 1)));
}

TEST_F(SelecterTest, RequestsCarryTheHandleOfEverySocketKind) {
    initNetworkSecurity();
    ActorRef a = requester("A");
    Poco::Net::ServerSocket listener = loopbackListener();
    auto server = std::make_shared<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto multicast = std::make_shared<Poco::Net::MulticastSocket>(Poco::Net::SocketAddress::IPv4);
    // A TLS socket has its handle once connected; no handshake is needed.
    auto secure = std::make_shared<Poco::Net::SecureStreamSocket>(clientContextNoVerify());
    secure->setLazyHandshake(true);
    secure->connect(listener.address());
    // A session has one once it holds a socket.
    auto session = std::make_shared<Poco::Net::HTTPClientSession>(
        Poco::Net::StreamSocket(Poco::Net::SocketAddress::IPv4));
    // Each reply names its own socket: two sockets without a handle would
    // share -1, and the second's reply would seem to have come while its
    // request was still queued.
    const std::set<int> fds = {pocoSockfd(*server), pocoSockfd(*multicast), pocoSockfd(*secure),
                               pocoSockfd(*session)};
    ASSERT_EQ(fds.size(), 4u);
    ASSERT_EQ(fds.count(-1), 0u);
    // No direction: answered at once with 7 and the request's fd.
    select(a, server, 0, -1);
    select(a, multicast, 0, -1);
    select(a, secure, 0, -1);
    select(a, session, 0, -1);
    EXPECT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*server), 7)));
    EXPECT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*multicast), 7)));
    EXPECT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*secure), 7)));
    EXPECT_TRUE(m_probe.waitFor(replyText("A", pocoSockfd(*session), 7)));
}

TEST_F(SelecterTest, AskSelectCompletesAFutureWithTheReply) {
    auto udp = sharedBoundUdp();
    sendTo(udp);
    auto ready = SelecterBase::askSelect(udp, 1, -1);
    MessagePtr reply = ready->result(60'000);
    EXPECT_EQ(reply->v1().internal().selecter().fd(), pocoSockfd(*udp));
    EXPECT_EQ(reply->v1().internal().selecter().ops(), 1);

    auto idle = sharedBoundUdp();
    MessagePtr timedOut = SelecterBase::askSelect(idle, 1, 0)->result(60'000);
    EXPECT_EQ(timedOut->v1().internal().selecter().ops(), 0);
}

TEST_F(SelecterTest, AskSelectFailsWhenTheSelectActorEnds) {
    setLogLevel(7);
    auto idle = sharedBoundUdp();
    auto pending = SelecterBase::askSelect(idle, 1, -1);
    // The worker has watched the select actor once its request is registered.
    ASSERT_TRUE(m_logger->waitForLine("registering fd " + std::to_string(pocoSockfd(*idle))));
    std::string path = pathOf(g_selecter.load()->selectActor());
    Selecter::resetGlobal();
    try {
        pending->result(60'000);
        FAIL() << "the future succeeded";
    } catch (const FutureException& error) {
        EXPECT_EQ(error.failureText(), "future failed - terminated from " + path);
    }
}

}  // namespace
