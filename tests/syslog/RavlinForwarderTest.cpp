// The syslog forwarder with a stand-in WebSocket child, under a manual timer
// clock and a manual wall clock: what syslog adds to the batch forwarder
// (tests/net/BatchForwarderTest.cpp), its cluster's URL, headers and token,
// its report and its own log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <source_location>

#include "net/FrameDecoding.h"
#include "net/StandInWebSockets.h"
#include "SyslogTestSupport.h"
#include "agent/v1/http.pb.h"
#include "agentlib/net/BatchForwarder.h"
#include "agentlib/syslog/RavlinForwarder.h"
#include "cloudsim/lib/SignedTokenCheck.h"

namespace {

std::atomic<int64_t> g_wallUs{1'700'000'000'000'000};
int64_t testWallUs() { return g_wallUs.load(); }

// Signed tokens carry the real time, not the forwarder's test clock.
int64_t realMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using ChildRecord = StandInWebSockets::Child;

class ForwarderTest : public SyslogSessionTest {
protected:
    void SetUp() override {
        SyslogSessionTest::SetUp();
        BatchForwarder::setClockForTesting(&testWallUs);
        setKey("agent-id", "agent-17");
        setKey("agent-domain-prefix", "acme");
        StandInWebSockets::install(m_sockets);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : m_logger->lines()) std::cerr << "log: " << line << "\n";
        }
        m_forwarder.reset();
        if (m_sentinel) stopAndWait(m_sentinel);
        m_sentinel.reset();
        if (m_started) stopSystem();
        m_sockets->clear();
        SyslogSessionTest::TearDown();
        BatchForwarder::setClockForTesting(nullptr);
    }

    void startForwarder(bool newCluster) {
        startSystemWithManualClock();
        startSentinel();
        m_forwarder = spawn(RavlinForwarder::props(newCluster), newCluster ? "RavlinForwarder_new" : "RavlinForwarder_old");
    }

    // Every message told so far is handled before the clocks move, so that
    // what it schedules is due at the right time.
    void advanceBoth(int64_t ms) {
        if (m_syncByReport) settle();
        g_wallUs += ms * 1000;
        advance(ms);
    }

    void give(const std::string& log) {
        auto message = newMessage(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_internal()->mutable_forwarder_message()->mutable_log_raw()->set_log(log);
        m_forwarder->tell(ActorRef(), message);
    }

    void config(const std::string& host, const std::string& token) {
        m_forwarder->tell(ActorRef(), configMessage(5, true, 0, 0, host, token));
    }

    // The n-th child (0-based), waited for.
    ChildRecord child(size_t n, std::source_location where = std::source_location::current()) {
        return m_sockets->child(n, where);
    }
    size_t childCount() { return m_sockets->count(); }

    void connected(const ActorRef& ws) {
        auto event = newMessage(Message::kInternalId);
        event->protocol.mutable_v1()->mutable_tcp_event()->mutable_connected();
        m_forwarder->tell(ws, event);
    }

    // The new-cluster forwarder with one record, connected: its child.
    ChildRecord connectedToTheNewCluster(std::source_location where = std::source_location::current()) {
        startForwarder(true);
        config("wss://c/", "t");
        give("a");
        advanceBoth(5000);
        ChildRecord ws = child(0, where);
        if (ws.ref) connected(ws.ref);
        return ws;
    }

    std::string takeWrite(std::source_location where = std::source_location::current()) {
        Received w = m_wsInbox->take([](const Message& m) { return m.v1().tcp_command().has_write(); }, where);
        return w.message ? w.message->v1().tcp_command().write() : std::string();
    }

    // Waits until the forwarder handled everything told before: a report
    // asked now comes after it.
    void settle() {
        const size_t before = m_report->countContaining("--- Forwarder Report ---");
        m_forwarder->tell(ActorRef(), SyslogTimers::logStateTimer());
        ASSERT_TRUE(eventually([&] { return m_report->countContaining("--- Forwarder Report ---") > before; }));
    }
    bool m_syncByReport = true;

    std::shared_ptr<StandInWebSockets> m_sockets = std::make_shared<StandInWebSockets>();
    std::shared_ptr<Inbox> m_wsInbox = m_sockets->inbox;
    ActorRef m_forwarder;
};

TEST_F(ForwarderTest, BuffersWhileDownThenFlushesOldestFirstWithTheHeadersAndToken) {
    startForwarder(true);
    config("wss://cluster.example:443/ingest", "cluster-token");
    give("<14>one");
    give("<14>two");
    advanceBoth(60000);  // the batch, made while no connection is up
    give("<14>three");
    const ChildRecord ws = child(0);
    ASSERT_TRUE(ws.ref);
    EXPECT_EQ(actorNameText(ws.ref), "WebSocket_Ravlin");
    EXPECT_EQ(ws.request.uri(), "wss://cluster.example:443/ingest");
    EXPECT_EQ(ws.request.method(), HttpRequest::METHOD_GET);
    ASSERT_EQ(ws.request.headers_size(), 3);
    EXPECT_EQ(ws.request.headers(0).key(), "x-version");
    EXPECT_EQ(ws.request.headers(0).value(), "v2");
    EXPECT_EQ(ws.request.headers(1).key(), "x-agent-id");
    EXPECT_EQ(ws.request.headers(1).value(), "agent-17");
    EXPECT_EQ(ws.request.headers(2).key(), "Kesto-Tenant-Domain-Prefix");
    EXPECT_EQ(ws.request.headers(2).value(), "acme");
    EXPECT_TRUE(cloudsim::checkSignedToken(ws.user, "cluster-token", realMillis(), 120000).valid);
    EXPECT_EQ(ws.password, "");

    connected(ws.ref);
    ASSERT_TRUE(m_wsInbox->take([](const Message& m) { return m.v1().tcp_command().has_register_(); }).message);
    DecodedFrame first = decodeFrame(takeWrite());
    EXPECT_TRUE(first.gzipComplete);
    EXPECT_TRUE(first.recordsWhole);
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[0].log_raw().log(), "<14>one");
    EXPECT_EQ(first.records[1].log_raw().log(), "<14>two");
    // The queue waits for its own send tick.
    EXPECT_EQ(m_wsInbox->count([](const Message& m) { return m.v1().tcp_command().has_write(); }), 0u);
    advanceBoth(60000);
    DecodedFrame second = decodeFrame(takeWrite());
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].log_raw().log(), "<14>three");
}

TEST_F(ForwarderTest, AQueueAboveItsLimitIsSentAtOnce) {
    setKey("RavlinForwarder.max-queue-count", "2");
    startForwarder(true);
    config("wss://c/", "t");
    give("a");
    advanceBoth(5000);
    connected(child(0).ref);
    for (const char* log : {"b", "c"}) give(log);
    DecodedFrame frame = decodeFrame(takeWrite());
    EXPECT_EQ(frame.records.size(), 3u);
    advanceBoth(60000);
    EXPECT_TRUE(m_logger->waitForLine("Attempting to send an empty queue"));
}

TEST_F(ForwarderTest, FramesBeyondTheBufferLimitAreDroppedAndCounted) {
    setKey("FlowdexForwarder.max-buffered-bytes", "1");
    startForwarder(true);
    give("a");
    give("b");
    advanceBoth(60000);
    give("c");
    advanceBoth(60000);
    settle();
    EXPECT_TRUE(m_report->waitForLine("Dropped Frames: 2\nDropped Records: 3\n"));
    EXPECT_TRUE(m_report->waitForLine("Cluster: New\nConnection State: Disconnected\n"));
}

TEST_F(ForwarderTest, BufferLimitIsTheSyslogKeyOnlyWhereALayerChangedIt) {
    startSystem();
    EXPECT_EQ(RavlinForwarder::bufferLimitBytes(), 50000000);
    setKey("FlowdexForwarder.max-buffered-bytes", "1000");
    EXPECT_EQ(RavlinForwarder::bufferLimitBytes(), 1000);
    setKey("RavlinForwarder.max-buffered-bytes", "2000");
    EXPECT_EQ(RavlinForwarder::bufferLimitBytes(), 2000);
}

TEST_F(ForwarderTest, AnAttemptThatNeverConnectedLastedZero) {
    startForwarder(true);
    config("wss://c/", "t");
    give("a");
    advanceBoth(5000);
    stopAndWait(child(0).ref);
    EXPECT_TRUE(m_logger->waitForLine("ms, lasted for 0 s"));
}

// The hang-up itself is the batch forwarder's; the report tells of it.
TEST_F(ForwarderTest, TheReportTellsOfTheHangUpOfAQuietConnection) {
    const ChildRecord ws = connectedToTheNewCluster();
    settle();
    EXPECT_TRUE(m_report->waitForLine("Connection State: Connected"));
    const size_t before = m_report->countContaining("Connection State: Disconnected");
    // An hour without traffic, looked at every ten minutes. Each look books
    // the next from the clock as it handles the tick, so a tick handled
    // after the clock moved on again shifts the looks that follow: the
    // clock goes on in ten-minute steps until the report tells of the
    // hang-up, for at most two hours.
    for (int i = 0; i < 12 && m_report->countContaining("Connection State: Disconnected") == before; ++i) {
        advanceBoth(600000);
        settle();
    }
    // Checked before the wait for the socket's end, which would otherwise
    // never come.
    ASSERT_GT(m_report->countContaining("Connection State: Disconnected"), before);
    ActorCell::awaitTermination(ws.ref);
}

TEST_F(ForwarderTest, ATokenChangeReconnects) {
    const ChildRecord ws = connectedToTheNewCluster();
    config("wss://c/", "t2");
    ActorCell::awaitTermination(ws.ref);
    EXPECT_TRUE(m_logger->waitForLine("Syslog host changed; reconnecting wesocket to new host"));
}

TEST_F(ForwarderTest, OldClusterUsesTheLocalUrlWhateverTheOverrides) {
    setKey("RavlinForwarder.host-url", "ws://127.0.0.1:9/old");
    setKey("RavlinForwarder.token", "old-token");
    setKey("RavlinForwarder.host-override", "wss://override/");
    setKey("RavlinForwarder.token-override", "override-token");
    startForwarder(false);
    give("a");
    advanceBoth(5000);
    ChildRecord ws = child(0);
    EXPECT_EQ(ws.request.uri(), "ws://127.0.0.1:9/old");
    EXPECT_TRUE(cloudsim::checkSignedToken(ws.user, "old-token", realMillis(), 120000).valid);
    settle();
    EXPECT_TRUE(m_report->waitForLine("Cluster: Old\n"));
}

TEST_F(ForwarderTest, NewClusterTakesTheOverrides) {
    setKey("RavlinForwarder.host-override", "wss://override/");
    setKey("RavlinForwarder.token-override", "override-token");
    startForwarder(true);
    config("wss://cloud/", "cloud-token");
    give("a");
    advanceBoth(5000);
    ChildRecord ws = child(0);
    EXPECT_EQ(ws.request.uri(), "wss://override/");
    EXPECT_TRUE(cloudsim::checkSignedToken(ws.user, "override-token", realMillis(), 120000).valid);
}

TEST_F(ForwarderTest, NoHostThenAConfigWithOneConnects) {
    startForwarder(true);
    give("a");
    advanceBoth(5000);
    EXPECT_TRUE(m_logger->waitForLine("tryConnect attempted with no hostname set"));
    advanceBoth(60000);  // the batch goes to the buffer
    config("wss://late/", "t");
    advanceBoth(5000);
    ChildRecord ws = child(0);
    EXPECT_EQ(ws.request.uri(), "wss://late/");
    connected(ws.ref);
    EXPECT_EQ(decodeFrame(takeWrite()).records.size(), 1u);
}

TEST_F(ForwarderTest, SwitchedOffItDropsAndWritesNoReport) {
    setKey("Ravlin.enable", "0");
    m_syncByReport = false;
    startForwarder(true);
    give("a");
    EXPECT_TRUE(m_logger->waitForLine("Ravlin disabled in configuration"));
    m_forwarder->tell(ActorRef(), SyslogTimers::logStateTimer());
    advanceBoth(5000);
    advanceBoth(60000);
    EXPECT_EQ(childCount(), 0u);
    EXPECT_EQ(m_report->countContaining("--- Forwarder Report ---"), 0u);
}

}  // namespace
