// The readiness engine over real loopback sockets.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "net/DescriptorLimit.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelectEngine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kLongWaitUs = 30'000'000;  // far longer than any test should take

Poco::Net::DatagramSocket boundUdp() {
    // No address reuse: with it Linux may hand one ephemeral port to two
    // sockets, and a datagram meant for one reaches the other.
    return Poco::Net::DatagramSocket(Poco::Net::SocketAddress("127.0.0.1", 0), false);
}

void sendTo(Poco::Net::DatagramSocket& target) {
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    sender.sendTo("x", 1, target.address());
}

// A connected TCP pair on loopback.
struct TcpPair {
    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket server;
    TcpPair() {
        client.connect(listener.address());
        server = listener.acceptConnection();
    }
};

class SelectEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logger = std::make_shared<CapturingLogger>();
        setMainLogger(m_logger);
        m_engine.reset(createSelectEngine());
    }
    void TearDown() override {
        m_engine.reset();
        setMainLogger(nullptr);
    }
    std::shared_ptr<CapturingLogger> m_logger;
    std::unique_ptr<PollEngine> m_engine;
};

TEST_F(SelectEngineTest, WaitWithNothingRegisteredReturnsAtOnceAndLogs) {
    auto started = Clock::now();
    EXPECT_TRUE(m_engine->wait(kLongWaitUs).empty());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(m_logger->countContaining("SelectEngine::wait called with no fds"), 1u);
}

TEST_F(SelectEngineTest, ZeroTimeoutPollsOnce) {
    auto idle = boundUdp();
    auto ready = boundUdp();
    m_engine->add(pocoSockfd(idle), PollEngine::READ);
    m_engine->add(pocoSockfd(ready), PollEngine::READ);
    EXPECT_TRUE(m_engine->wait(0).empty());
    sendTo(ready);
    auto result = m_engine->wait(kLongWaitUs);
    EXPECT_EQ(result, (std::map<int, int>{{pocoSockfd(ready), PollEngine::READ}}));
}

TEST_F(SelectEngineTest, ReportsOnlyWantedDirections) {
    TcpPair pair;
    int fd = pocoSockfd(pair.client);
    m_engine->add(fd, PollEngine::READ | PollEngine::WRITE);
    // Connected and idle: writable, not readable.
    EXPECT_EQ(m_engine->wait(kLongWaitUs), (std::map<int, int>{{fd, PollEngine::WRITE}}));
    pair.server.sendBytes("abc", 3);
    EXPECT_EQ(m_engine->wait(kLongWaitUs), (std::map<int, int>{{fd, PollEngine::READ | PollEngine::WRITE}}));
    m_engine->modify(fd, PollEngine::READ);
    EXPECT_EQ(m_engine->wait(kLongWaitUs), (std::map<int, int>{{fd, PollEngine::READ}}));
}

TEST_F(SelectEngineTest, AddMergesDirectionsAndModifyReplacesThem) {
    TcpPair pair;
    int fd = pocoSockfd(pair.client);
    pair.server.sendBytes("abc", 3);
    m_engine->add(fd, PollEngine::READ);
    m_engine->add(fd, PollEngine::READ);
    EXPECT_EQ(m_engine->wait(kLongWaitUs), (std::map<int, int>{{fd, PollEngine::READ}}));
    m_engine->add(fd, PollEngine::WRITE);
    EXPECT_EQ(m_engine->wait(0), (std::map<int, int>{{fd, PollEngine::READ | PollEngine::WRITE}}));
    m_engine->modify(fd, PollEngine::WRITE);
    EXPECT_EQ(m_engine->wait(0), (std::map<int, int>{{fd, PollEngine::WRITE}}));
}

TEST_F(SelectEngineTest, ModifyToNothingKeepsTheFdRegisteredButSilent) {
    TcpPair pair;
    int fd = pocoSockfd(pair.client);
    m_engine->add(fd, PollEngine::WRITE);
    m_engine->modify(fd, 0);
    // Still registered: the wait runs (no "no fds" line) and reports nothing,
    // not even the hang-up after the peer closes.
    pair.server.close();
    EXPECT_TRUE(m_engine->wait(0).empty());
    EXPECT_EQ(m_logger->countContaining("called with no fds"), 0u);
    m_engine->modify(fd, PollEngine::READ);
    EXPECT_EQ(m_engine->wait(kLongWaitUs), (std::map<int, int>{{fd, PollEngine::READ}}));
}

TEST_F(SelectEngineTest, RemoveForgetsTheFdAndToleratesUnknownOnes) {
    auto a = boundUdp();
    auto b = boundUdp();
    sendTo(a);
    sendTo(b);
    m_engine->add(pocoSockfd(a), PollEngine::READ);
    m_engine->add(pocoSockfd(b), PollEngine::READ);
    m_engine->remove(pocoSockfd(a));
    m_engine->remove(pocoSockfd(a));
    m_engine->remove(99999);
    EXPECT_EQ(m_engine->wait(kLongWaitUs), (std::map<int, int>{{pocoSockfd(b), PollEngine::READ}}));
    m_engine->remove(pocoSockfd(b));
    EXPECT_TRUE(m_engine->wait(0).empty());
    EXPECT_EQ(m_logger->countContaining("called with no fds"), 1u);
}

TEST_F(SelectEngineTest, PeerResetIsReportedInEveryWantedDirection) {
    TcpPair pair;
    int fd = pocoSockfd(pair.client);
    pair.server.setLinger(true, 0);
    pair.server.close();  // RST
    m_engine->add(fd, PollEngine::READ | PollEngine::EXCEPTION);
    EXPECT_EQ(m_engine->wait(kLongWaitUs), (std::map<int, int>{{fd, PollEngine::READ | PollEngine::EXCEPTION}}));
}

TEST_F(SelectEngineTest, WakeupFromAnotherThreadEndsALongWaitWithOnlyReadyFds) {
    auto idle = boundUdp();
    m_engine->add(pocoSockfd(idle), PollEngine::READ);
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_engine->wakeup();
    });
    waiting = true;
    auto started = Clock::now();
    auto result = m_engine->wait(kLongWaitUs);
    waker.join();
    EXPECT_TRUE(result.empty());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
}

TEST_F(SelectEngineTest, WakeupsBeforeAWaitCollapseIntoOneEarlyReturn) {
    auto idle = boundUdp();
    m_engine->add(pocoSockfd(idle), PollEngine::READ);
    m_engine->wakeup();
    m_engine->wakeup();
    m_engine->wakeup();
    auto started = Clock::now();
    EXPECT_TRUE(m_engine->wait(kLongWaitUs).empty());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    // The next wait runs its full (short) time-out.
    started = Clock::now();
    EXPECT_TRUE(m_engine->wait(50'000).empty());
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));
}

TEST_F(SelectEngineTest, NoWakeupIsLostWhileAWaitIsAboutToSleep) {
    // A wake-up writes the eventfd only while a wait sleeps: one that comes
    // between a wait's look and its sleep must still end that wait, or make
    // the next one return at once. Each round wakes once and goes on when
    // the waiter has come back; a lost wake-up would leave a wait sleeping
    // for its whole long time-out.
    auto idle = boundUdp();
    m_engine->add(pocoSockfd(idle), PollEngine::READ);
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> returns{0};
    std::thread waiter([&] {
        while (!done.load()) {
            m_engine->wait(kLongWaitUs);
            returns.fetch_add(1);
        }
    });
    auto started = Clock::now();
    for (int round = 1; round <= kRounds; ++round) {
        m_engine->wakeup();
        while (returns.load() < round) std::this_thread::yield();
    }
    done = true;
    m_engine->wakeup();
    waiter.join();
    EXPECT_LT(Clock::now() - started, std::chrono::microseconds(kLongWaitUs / 2));
}

TEST_F(SelectEngineTest, TimeoutIsNeverCutShort) {
    auto idle = boundUdp();
    m_engine->add(pocoSockfd(idle), PollEngine::READ);
    // Sub-millisecond parts round up, so the wait does not end before its deadline.
    auto started = Clock::now();
    EXPECT_TRUE(m_engine->wait(1'500).empty());
    EXPECT_GE(Clock::now() - started, std::chrono::microseconds(1'500));
}

TEST_F(SelectEngineTest, AClosedRegisteredSocketIsReportedNotLost) {
    // An owner that closes a socket with a request pending breaks the
    // protocol; the engine must still answer rather than wait for ever.
    int fd;
    {
        auto socket = boundUdp();
        fd = pocoSockfd(socket);
        m_engine->add(fd, PollEngine::READ);
        m_engine->modify(fd, 0);
    }
    m_engine->modify(fd, PollEngine::READ);
    EXPECT_EQ(m_engine->wait(kLongWaitUs), (std::map<int, int>{{fd, PollEngine::READ}}));
    EXPECT_EQ(m_logger->countContaining("epoll_ctl failed for fd"), 1u);
    m_engine->remove(fd);
}

// Linux select cannot take descriptors past 1023; the engine must.
TEST_F(SelectEngineTest, MoreThan1024SocketsWork) {
    constexpr size_t kSockets = 1100;
    raiseDescriptorLimitOrSkip(kSockets + 64);
    if (HasFatalFailure() || IsSkipped()) return;
    std::vector<Poco::Net::DatagramSocket> sockets;
    sockets.reserve(kSockets);
    for (size_t i = 0; i < kSockets; ++i) {
        sockets.push_back(boundUdp());
        m_engine->add(pocoSockfd(sockets.back()), PollEngine::READ);
    }
    ASSERT_GT(pocoSockfd(sockets.back()), 1024);
    sendTo(sockets.back());
    sendTo(sockets[3]);
    auto result = m_engine->wait(kLongWaitUs);
    EXPECT_EQ(result, (std::map<int, int>{{pocoSockfd(sockets[3]), PollEngine::READ},
                                          {pocoSockfd(sockets.back()), PollEngine::READ}}));
}

}  // namespace
