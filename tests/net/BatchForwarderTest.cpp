// The batch forwarder's own behaviour, tested once for every forwarder built
// on it (flow's, syslog's): intake, batching into frames, buffering while
// down, and the connection cycle. A test forwarder tells what the base
// reports through its hooks as events; its WebSocket child is a stand-in
// that records what it was asked for and keeps what it is told; the timer
// and the wall clock move only when a test moves them.

#include "agentlib/net/BatchForwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "actor/InboxActor.h"
#include "actor/ManualClockTestSupport.h"
#include "agent/v1/http.pb.h"
#include "agent/v1/internal.pb.h"
#include "agentlib/core/StorageMemFile.h"
#include "net/FrameDecoding.h"
#include "net/StandInWebSockets.h"

namespace {

using syslog::v1::forwarder::ForwarderMessage;

std::atomic<int64_t> g_wallUs{1'700'000'000'000'000};
int64_t testWallUs() { return g_wallUs.load(); }

MessagePtr tick(const char* name) { return std::make_shared<SingletonMessage>(name); }
const MessagePtr& sendTick() {
    static const MessagePtr instance = tick("TestSend");
    return instance;
}
const MessagePtr& connectTick() {
    static const MessagePtr instance = tick("TestConnect");
    return instance;
}
const MessagePtr& timeoutTick() {
    static const MessagePtr instance = tick("TestTimeout");
    return instance;
}

ForwarderMessage record(const std::string& log) {
    ForwarderMessage r;
    r.mutable_log_raw()->set_log(log);
    return r;
}

// What the test forwarder connects to, and what its hooks were told.
struct ForwarderHooks {
    std::mutex lock;
    BatchForwarder::Target target;
    // "retry <delay ms> lasted <s> never|short", "QueueFull", "EmptyBatch",
    // "Writing", "Buffering", "Overflow <frames>", "Connecting".
    Probe events;

    void setTarget(const std::string& uri, const std::string& user = "token") {
        std::lock_guard<std::mutex> guard(lock);
        target.uri = uri;
        target.user = user;
        target.headers = {{"x-test", "yes"}};
    }
};

class TestForwarder : public BatchForwarder {
public:
    using BatchForwarder::receive;

    explicit TestForwarder(std::shared_ptr<ForwarderHooks> hooks)
        : BatchForwarder(Settings{"TestForwarder", "TestForwarder.max-buffered-bytes", "WebSocket_Test", sendTick(),
                                  connectTick(), timeoutTick()}),
          m_hooks(std::move(hooks)) {}

    // A record of its sender.
    void receive(const ForwarderMessage& r) override { accept(sender(), r.SerializeAsString()); }

    // A positive value is echoed with the connection state in its two low
    // bits: everything told to the forwarder before has been handled. A
    // negative one asks for a restart of the connection.
    void receive(const TestProtobuf& test) override {
        if (test.value() < 0) {
            restartConnection("Test host changed");
            return;
        }
        tell(sender(), testMessage(test.value() * 4 + static_cast<int>(state())), self());
    }

protected:
    Target connectionTarget() override {
        std::lock_guard<std::mutex> guard(m_hooks->lock);
        return m_hooks->target;
    }

    // Each contributor hears of its records and bytes, and of the frame's
    // compressed size.
    std::vector<std::pair<ActorRef, MessagePtr>> frameReports(const Contributions& contributions,
                                                              uint64_t compressedBytes, uint64_t) override {
        std::vector<std::pair<ActorRef, MessagePtr>> reports;
        for (const auto& [contributor, share] : contributions) {
            if (!contributor) continue;
            auto message = newMessage(Message::kInternalId);
            auto* egress = message->protocol.mutable_v1()->mutable_internal()->mutable_fx_egress();
            egress->set_packets_sent(share.records);
            egress->set_uncompressed_bytes_sent(share.bytes);
            egress->set_compressed_bytes_sent(compressedBytes);
            reports.emplace_back(contributor, message);
        }
        return reports;
    }

    void logRetry(uint64_t delayMs, int64_t lastedSeconds, bool neverConnected) override {
        m_hooks->events.record("retry " + std::to_string(delayMs) + " lasted " + std::to_string(lastedSeconds) +
                               (neverConnected ? " never" : " short"));
    }

    void logEvent(Event event, uint64_t a, uint64_t) override {
        switch (event) {
            case Event::QueueFull: m_hooks->events.record("QueueFull"); break;
            case Event::EmptyBatch: m_hooks->events.record("EmptyBatch"); break;
            case Event::Writing: m_hooks->events.record("Writing"); break;
            case Event::Buffering: m_hooks->events.record("Buffering"); break;
            case Event::Overflow: m_hooks->events.record("Overflow " + std::to_string(a)); break;
            case Event::Connecting: m_hooks->events.record("Connecting"); break;
        }
    }

private:
    std::shared_ptr<ForwarderHooks> m_hooks;
};

bool isEgress(const Message& m) { return m.v1().internal().has_fx_egress(); }
bool isWrite(const Message& m) { return m.v1().tcp_command().has_write(); }
bool isRegister(const Message& m) { return m.v1().tcp_command().has_register_(); }

class BatchForwarderTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { m_storage->set(key, defaults.getString(key)); });
        setKey("TestForwarder.max-buffered-bytes", "50000000");
        // One back-off step, whatever the attempt.
        setKey("min-backoff-interval", "30000");
        setKey("max-backoff-interval", "30000");
        BatchForwarder::setClockForTesting(&testWallUs);
        m_hooks->setTarget("wss://cluster.example/ingest");
        StandInWebSockets::install(m_sockets);
        startSystemWithManualClock();
        startSentinel();
        m_contributorA = spawn(inboxProps(m_inboxA), "ContributorA");
        m_contributorB = spawn(inboxProps(m_inboxB), "ContributorB");
        m_echo = spawn(inboxProps(m_echoInbox), "Echo");
        m_forwarder = spawn(Props([hooks = m_hooks]() -> Actor* { return new TestForwarder(hooks); }), "TestForwarder");
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : m_logger->lines()) std::cerr << "log: " << line << "\n";
            for (const auto& event : m_hooks->events.events()) std::cerr << "event: " << event << "\n";
        }
        for (ActorRef* ref : {&m_forwarder, &m_contributorA, &m_contributorB, &m_echo}) {
            if (*ref) stopAndWait(*ref);
            ref->reset();
        }
        if (m_sentinel) stopAndWait(m_sentinel);
        m_sentinel.reset();
        if (m_started) stopSystem();
        m_sockets->clear();
        for (auto& inbox : {m_inboxA, m_inboxB, m_echoInbox}) inbox->clear();
        ManualClockActorTest::TearDown();
        BatchForwarder::setClockForTesting(nullptr);
        ActorProps::resetToPlaceholders();
    }

    void give(const std::string& log, const ActorRef& from) {
        auto message = newMessage(Message::kInternalId);
        *message->protocol.mutable_v1()->mutable_internal()->mutable_forwarder_message() = record(log);
        m_forwarder->tell(from, message);
    }
    void give(const std::string& log) { give(log, m_contributorA); }

    // Every message told to the forwarder so far has been handled; its
    // connection state then.
    BatchForwarder::State settle(std::source_location where = std::source_location::current()) {
        static std::atomic<int> next{1};
        const int value = next++;
        m_forwarder->tell(m_echo, testMessage(value));
        Received reply = m_echoInbox->take(
            [value](const Message& m) { return m.v1().internal().has_test() && m.v1().internal().test().value() / 4 == value; },
            where);
        return reply.message ? static_cast<BatchForwarder::State>(reply.message->v1().internal().test().value() % 4)
                             : BatchForwarder::State::Idle;
    }

    // Everything told so far is handled before the clocks move, so that
    // what it schedules falls due at the right time; then the clocks move and
    // what fell due runs.
    void step(int64_t ms) {
        settle();
        g_wallUs += ms * 1000;
        advance(ms);
        settle();
    }

    StandInWebSockets::Child child(size_t n, std::source_location where = std::source_location::current()) {
        return m_sockets->child(n, where);
    }
    size_t childCount() { return m_sockets->count(); }

    // The child reports its connection up; the register command is taken.
    void connected(const ActorRef& ws, std::source_location where = std::source_location::current()) {
        auto event = newMessage(Message::kInternalId);
        event->protocol.mutable_v1()->mutable_tcp_event()->mutable_connected();
        m_forwarder->tell(ws, event);
        m_wsInbox->take(isRegister, where);
    }

    // Connects after the first record: the skew lies within 5 s.
    ActorRef connectAfterSkew(std::source_location where = std::source_location::current()) {
        step(5000);
        StandInWebSockets::Child ws = child(0, where);
        if (ws.ref) connected(ws.ref, where);
        return ws.ref;
    }

    // A record "a", then the connection it brings about.
    ActorRef connectWithARecord(std::source_location where = std::source_location::current()) {
        give("a");
        return connectAfterSkew(where);
    }

    DecodedFrame<> takeFrame(std::source_location where = std::source_location::current()) {
        Received w = m_wsInbox->take(isWrite, where);
        return decodeFrame(w.message ? w.message->v1().tcp_command().write() : std::string());
    }

    void agentState(AgentState::State s) {
        auto message = newMessage(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_internal()->mutable_agent_state()->set_state(s);
        m_forwarder->tell(ActorRef(), message);
    }

    static std::vector<std::string> logsOf(const DecodedFrame<>& frame) {
        std::vector<std::string> logs;
        for (const auto& r : frame.records) logs.push_back(r.log_raw().log());
        return logs;
    }

    std::shared_ptr<ForwarderHooks> m_hooks = std::make_shared<ForwarderHooks>();
    std::shared_ptr<StandInWebSockets> m_sockets = std::make_shared<StandInWebSockets>();
    std::shared_ptr<Inbox> m_wsInbox = m_sockets->inbox;
    std::shared_ptr<Inbox> m_inboxA = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_inboxB = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_echoInbox = std::make_shared<Inbox>();
    ActorRef m_forwarder, m_contributorA, m_contributorB, m_echo;
};

TEST_F(BatchForwarderTest, ConnectsAfterTheFirstRecordAndSendsEachPeriodsRecordsInOrder) {
    step(10000);
    EXPECT_EQ(childCount(), 0u);  // nothing before the first record

    for (const char* log : {"a", "b", "c"}) give(log, m_contributorA);
    give(std::string(300, 'd'), m_contributorB);
    step(999);
    EXPECT_EQ(childCount(), 0u);
    step(4001);  // the skew lies in [1000, 5000] ms
    const StandInWebSockets::Child ws = child(0);
    ASSERT_TRUE(ws.ref);
    EXPECT_EQ(actorNameText(ws.ref), "WebSocket_Test");
    EXPECT_EQ(ws.request.uri(), "wss://cluster.example/ingest");
    EXPECT_EQ(ws.request.method(), HttpRequest::METHOD_GET);
    ASSERT_EQ(ws.request.headers_size(), 1);
    EXPECT_EQ(ws.request.headers(0).key(), "x-test");
    EXPECT_EQ(ws.user, "token");
    connected(ws.ref);
    // The queue waits for the send period from the first record.
    step(54999);
    EXPECT_EQ(m_wsInbox->count(isWrite), 0u);
    step(1);
    DecodedFrame<> frame = takeFrame();
    EXPECT_TRUE(frame.gzipComplete);
    EXPECT_TRUE(frame.recordsWhole);
    EXPECT_EQ(logsOf(frame), (std::vector<std::string>{"a", "b", "c", std::string(300, 'd')}));

    // Each contributor hears of its own records.
    Received a = m_inboxA->take(isEgress);
    Received b = m_inboxB->take(isEgress);
    ASSERT_TRUE(a.message && b.message);
    const auto& ea = a.message->v1().internal().fx_egress();
    const auto& eb = b.message->v1().internal().fx_egress();
    EXPECT_EQ(ea.packets_sent(), 3u);
    EXPECT_EQ(ea.uncompressed_bytes_sent(), 3 * record("a").ByteSizeLong());
    EXPECT_EQ(eb.packets_sent(), 1u);
    EXPECT_EQ(eb.uncompressed_bytes_sent(), record(std::string(300, 'd')).ByteSizeLong());
    EXPECT_EQ(m_logger->countContaining("unencrypted connection"), 0u);
}

TEST_F(BatchForwarderTest, FramesMadeWhileDownWaitAndGoOldestFirstRightAfterTheRegister) {
    give("one");
    give("two");
    step(60000);  // the batch, made while no connection is up
    EXPECT_EQ(m_hooks->events.count("Buffering"), 1u);
    give("three");
    step(60000);  // a second frame, buffered behind the first
    EXPECT_EQ(m_hooks->events.count("Buffering"), 2u);
    EXPECT_EQ(m_inboxA->count(isEgress), 0u);  // told only once a frame went out
    const StandInWebSockets::Child ws = child(0);
    ASSERT_TRUE(ws.ref);
    connected(ws.ref);
    EXPECT_EQ(logsOf(takeFrame()), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(logsOf(takeFrame()), (std::vector<std::string>{"three"}));
    EXPECT_EQ(m_inboxA->take(isEgress).message->v1().internal().fx_egress().packets_sent(), 2u);
    EXPECT_EQ(m_inboxA->take(isEgress).message->v1().internal().fx_egress().packets_sent(), 1u);
    // A new record waits for its own send tick.
    give("four");
    settle();
    EXPECT_EQ(m_wsInbox->count(isWrite), 0u);
    step(60000);
    EXPECT_EQ(logsOf(takeFrame()), (std::vector<std::string>{"four"}));
}

// Only a scheme without TLS draws the warning: https:// is as encrypted as wss://.
TEST_F(BatchForwarderTest, CredentialWarningOnlyForAPlainScheme) {
    const struct Case {
        const char* uri;
        bool warned;
    } cases[] = {
        {"ws://127.0.0.1:1/ingest", true},
        {"http://127.0.0.1:1/ingest", true},
        {"wss://127.0.0.1:1/ingest", false},
        {"https://127.0.0.1:1/ingest", false},
        {"HTTPS://127.0.0.1:1/ingest", false},
    };
    size_t children = 0;
    for (const Case& c : cases) {
        stopAndWait(m_forwarder);
        m_hooks->setTarget(c.uri);
        m_forwarder = spawn(Props([hooks = m_hooks]() -> Actor* { return new TestForwarder(hooks); }), "TestForwarder");
        const size_t before = m_logger->countContaining("unencrypted connection");
        give("a");
        step(5000);  // past the connection skew: the attempt is made
        ASSERT_TRUE(child(children++).ref) << c.uri;
        EXPECT_EQ(m_logger->countContaining("4 The cluster credential goes over an unencrypted connection") - before,
                  c.warned ? 1u : 0u)
            << c.uri;
    }
}

TEST_F(BatchForwarderTest, AQueueAboveItsLimitIsSentAtOnce) {
    setKey("TestForwarder.max-queue-count", "2");
    give("a");
    connectAfterSkew();
    for (const char* log : {"b", "c"}) give(log);
    EXPECT_EQ(takeFrame().records.size(), 3u);
    EXPECT_EQ(m_hooks->events.count("QueueFull"), 1u);
    step(60000);  // the tick scheduled by the first record finds nothing
    EXPECT_EQ(m_hooks->events.count("EmptyBatch"), 1u);
}

// The limit is kept between records and read again after a change of the
// configuration: a change counts from the next record, both ways.
TEST_F(BatchForwarderTest, AQueueLimitChangedWhileRunningCountsFromTheNextRecord) {
    give("a");  // read at the default limit, far above this queue
    connectAfterSkew();
    give("b");
    settle();
    setKey("TestForwarder.max-queue-count", "2");
    give("c");
    EXPECT_EQ(takeFrame().records.size(), 3u);
    EXPECT_EQ(m_hooks->events.count("QueueFull"), 1u);
    setKey("TestForwarder.max-queue-count", "5");
    for (const char* log : {"d", "e", "f"}) give(log);
    settle();
    EXPECT_EQ(m_hooks->events.count("QueueFull"), 1u);
    setKey("TestForwarder.max-queue-count", "3");
    give("g");
    EXPECT_EQ(takeFrame().records.size(), 4u);
    EXPECT_EQ(m_hooks->events.count("QueueFull"), 2u);
}

TEST_F(BatchForwarderTest, BufferLimitDropsOldestFirst) {
    m_hooks->setTarget("");  // never connects: every frame is buffered
    // Incompressible records: each frame's write command is about 2 KB.
    auto noisy = [](int i) {
        std::string bytes(2000, '\0');
        uint32_t x = 2463534242u + uint32_t(i);
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        return bytes;
    };
    setKey("TestForwarder.max-buffered-bytes", "5000");
    for (int i = 0; i < 4; ++i) {
        give(noisy(i));
        step(60000);
    }
    EXPECT_EQ(m_hooks->events.count("Overflow 1"), 2u);
    setKey("TestForwarder.max-buffered-bytes", "100");
    give(noisy(9));
    step(60000);
    // The new frame alone exceeds the limit: it goes too, after the older two.
    EXPECT_EQ(m_hooks->events.count("Overflow 3"), 1u);
}

TEST_F(BatchForwarderTest, LargeBatchIsCutIntoFramesOfWholeRecords) {
    setKey("TestForwarder.max-frame-bytes", "1000");
    for (int i = 0; i < 25; ++i) give(std::string(200, char('a' + i)));
    connectAfterSkew();
    step(55000);
    std::vector<DecodedFrame<>> frames;
    for (size_t records = 0; records < 25;) {
        frames.push_back(takeFrame());
        ASSERT_FALSE(frames.back().records.empty());
        records += frames.back().records.size();
    }
    EXPECT_GT(frames.size(), 5u);
    int next = 0;
    for (const auto& f : frames) {
        EXPECT_TRUE(f.gzipComplete && f.recordsWhole);
        EXPECT_LE(f.records.size(), 4u);
        for (const auto& r : f.records) EXPECT_EQ(r.log_raw().log(), std::string(200, char('a' + next++)));
    }
    EXPECT_EQ(next, 25);
}

struct LastedCase {
    const char* name;
    int64_t lastedSeconds;
    bool immediate;
};

class BatchForwarderReconnectTest : public BatchForwarderTest, public ::testing::WithParamInterface<LastedCase> {};

// "websocket-connection-time.minimum" is 150 s.
TEST_P(BatchForwarderReconnectTest, ALongConnectionRetriesAtOnceAShortOneBacksOff) {
    const LastedCase& c = GetParam();
    const ActorRef ws = connectWithARecord();
    ASSERT_TRUE(ws);
    g_wallUs += c.lastedSeconds * 1'000'000;
    stopAndWait(ws);
    if (c.immediate) {
        EXPECT_TRUE(child(1).ref);
        settle();
        for (const std::string& event : m_hooks->events.events()) EXPECT_EQ(event.rfind("retry", 0), std::string::npos);
    } else {
        settle();
        EXPECT_EQ(m_hooks->events.count("retry 30000 lasted " + std::to_string(c.lastedSeconds) + " short"), 1u);
        EXPECT_EQ(childCount(), 1u);
        step(29999);
        EXPECT_EQ(childCount(), 1u);
        step(1);
        EXPECT_TRUE(child(1).ref);
    }
}

INSTANTIATE_TEST_SUITE_P(Durations, BatchForwarderReconnectTest,
                         ::testing::Values(LastedCase{"lasted149", 149, false}, LastedCase{"lasted150", 150, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchForwarderTest, AnAttemptThatNeverConnectedBacksOffAndLastedZero) {
    give("a");
    step(5000);
    StandInWebSockets::Child ws = child(0);
    ASSERT_TRUE(ws.ref);
    g_wallUs += 200 * 1'000'000;  // whatever the time since: it never came up
    stopAndWait(ws.ref);
    settle();
    EXPECT_EQ(m_hooks->events.count("retry 30000 lasted 0 never"), 1u);
    step(29999);
    EXPECT_EQ(childCount(), 1u);
    step(1);
    EXPECT_TRUE(child(1).ref);
}

TEST_F(BatchForwarderTest, QuietConnectionHangsUpAfterAnHourAndTheNextRecordReconnects) {
    const ActorRef ws = connectWithARecord();
    ASSERT_TRUE(ws);
    for (int i = 0; i < 6; ++i) step(600000);
    ActorCell::awaitTermination(ws);
    EXPECT_EQ(m_logger->countContaining("6 Disconnecting; haven't received traffic in at least 60 minutes"), 1u);
    EXPECT_EQ(logsOf(takeFrame()), (std::vector<std::string>{"a"}));  // the queue left before the hang-up
    EXPECT_EQ(settle(), BatchForwarder::State::Idle);
    give("b");
    step(5000);
    EXPECT_TRUE(child(1).ref);
}

TEST_F(BatchForwarderTest, CloudLinkLossReconnectsAtOnceOnlyAfterTheLinkWasUp) {
    const ActorRef ws = connectWithARecord();
    ASSERT_TRUE(ws);
    agentState(AgentState::DISCONNECTED);  // without CONNECTED before: nothing
    EXPECT_EQ(settle(), BatchForwarder::State::Connected);
    EXPECT_EQ(m_logger->countContaining("Core websocket disconnected"), 0u);
    agentState(AgentState::CONNECTED);
    g_wallUs += 200 * 1'000'000;  // longer than websocket-connection-time.minimum
    agentState(AgentState::DISCONNECTED);
    ActorCell::awaitTermination(ws);
    EXPECT_TRUE(child(1).ref);  // no back-off
    settle();
    EXPECT_EQ(m_logger->countContaining("6 Core websocket disconnected; assuming tenant cluster move; reconnecting websocket"),
              1u);
    for (const std::string& event : m_hooks->events.events()) EXPECT_EQ(event.rfind("retry", 0), std::string::npos);
}

TEST_F(BatchForwarderTest, NoHostWaitsForTheNextRecordAndTheBufferedFrameGoesAfterTheRegister) {
    m_hooks->setTarget("");
    give("one");
    step(5000);
    EXPECT_EQ(m_logger->countContaining("3 tryConnect attempted with no hostname set"), 1u);
    EXPECT_EQ(childCount(), 0u);
    step(60000);  // the batch goes to the buffer
    m_hooks->setTarget("wss://late/");
    give("two");  // schedules another attempt
    step(5000);
    const StandInWebSockets::Child ws = child(0);
    ASSERT_TRUE(ws.ref);
    EXPECT_EQ(ws.request.uri(), "wss://late/");
    connected(ws.ref);
    EXPECT_EQ(logsOf(takeFrame()), (std::vector<std::string>{"one"}));
    step(60000);
    EXPECT_EQ(logsOf(takeFrame()), (std::vector<std::string>{"two"}));
}

// A subclass restarts the connection on a host or token change: the child
// ends, and the reconnect backs off as after any short connection.
TEST_F(BatchForwarderTest, ARestartEndsTheChildAndReconnectsAfterTheBackOff) {
    const ActorRef ws = connectWithARecord();
    ASSERT_TRUE(ws);
    m_forwarder->tell(ActorRef(), testMessage(-1));
    ActorCell::awaitTermination(ws);
    settle();
    EXPECT_EQ(m_logger->countContaining("6 Test host changed"), 1u);
    EXPECT_EQ(m_hooks->events.count("retry 30000 lasted 0 short"), 1u);
    step(30000);
    EXPECT_TRUE(child(1).ref);
}

}  // namespace
