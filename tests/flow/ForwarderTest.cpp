#include "agentlib/flow/FlowdexForwarder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <source_location>
#include <thread>

#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"
#include "net/SelectFrontStop.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/schemas/Gzip.h"
#include "cloudsim/lib/TestCertificates.h"
#include "flow/FlowClusterServer.h"
#include "flow/FlowTestSupport.h"

namespace {

const std::string kForwarderToken = "cluster-token";
const std::string kForwarderPrefix = "acme";

FlowRaw record(int i, size_t payloadBytes = 100) {
    FlowRaw r;
    r.set_flow(std::string(payloadBytes, char('a' + i % 26)));
    r.set_msp_id(7);
    r.set_exporter_id(static_cast<uint64_t>(i));
    r.set_sampling_rate(1);
    r.set_exporter_src_addr("127.0.0.1");
    return r;
}

bool isEgress(const Message& m) { return m.v1().internal().has_fx_egress(); }

// Echoes test messages to their sender, so that a test knows every message
// told to the forwarder before has been handled.
class EchoingForwarder : public FlowdexForwarder {
public:
    using FlowdexForwarder::FlowdexForwarder;
    using FlowdexForwarder::receive;
    // The reply carries the connection state in its two low bits.
    void receive(const TestProtobuf& test) override {
        tell(sender(), testMessage(test.value() * 4 + static_cast<int>(state())), self());
    }
};

class ForwarderTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        initNetworkSecurity();
        setKey("proxy-type", "");
        setKey("agent-domain-prefix", kForwarderPrefix);
        setKey("websocket.receive-timeout", "1000000");
        setKey("Flowdex.debug", "1");
        registerBaseWebSocketProps();
        start();
        m_installer = spawn(scripted([](ScriptedActor& a) { a.onStart = [] { Selecter::installGlobal(); }; }),
                            "Installer");
        ASSERT_TRUE(eventually([] { return g_selecter.load() != nullptr; }));
        m_collector = inboxActor("CollectorA", m_collectorInbox);
        m_collectorB = inboxActor("CollectorB", m_collectorInboxB);
    }

    void TearDown() override {
        m_collector.reset();
        m_collectorB.reset();
        if (m_forwarder) stopAndWait(m_forwarder);
        m_forwarder.reset();
        m_installer.reset();
        if (m_sentinel) stopAndWait(m_sentinel);
        m_sentinel.reset();
        for (auto& actor : m_inboxActors) stopAndWait(actor);
        m_inboxActors.clear();
        for (auto& inbox : m_inboxes) inbox->clear();
        m_started = false;
        shutdownActorSystemWakingSelectFront();
        Selecter::resetGlobal();
        m_server.reset();
        ActorProps::resetToPlaceholders();
        FlowTest::TearDown();
    }

    void startForwarder(bool newCluster = true) {
        m_forwarder = spawn(Props([newCluster]() -> Actor* { return new EchoingForwarder(newCluster); }),
                            newCluster ? "FlowdexForwarder_new" : "FlowdexForwarder_old");
    }

    void configure(const std::string& host, const ActorRef& from) {
        auto message = newMessage(-9);
        FlowdexConfig* c = message->protocol.mutable_v1()->mutable_flowdex()->mutable_config();
        c->set_enabled(true);
        c->set_msp_id(7);
        c->set_client_id(1);
        c->set_udp_ports("2055");
        c->set_obsolete_connect_retry(0);
        c->set_host("ws://127.0.0.1:1/old");
        c->set_token("old-token");
        c->set_new_host(host);
        c->set_new_token(kForwarderToken);
        m_forwarder->tell(from, message);
        settle();
    }

    // Every message told to the forwarder so far has been handled.
    // Returns the forwarder's connection state then.
    BatchForwarder::State settle(std::source_location where = std::source_location::current()) {
        static std::atomic<int> next{1};
        const int value = next++;
        m_forwarder->tell(m_collector, testMessage(value));
        Received reply = m_collectorInbox->take(
            [value](const Message& m) {
                return m.v1().internal().has_test() && m.v1().internal().test().value() / 4 == value;
            },
            where);
        return reply.message ? static_cast<BatchForwarder::State>(reply.message->v1().internal().test().value() % 4)
                             : BatchForwarder::State::Idle;
    }

    // Advances the clocks and waits until the forwarder has handled the ticks
    // that fell due.
    void step(int64_t ms) {
        advanceAll(ms);
        settle();
    }

    // Waits until the forwarder has taken its child's `connected`.
    bool waitConnected() {
        return eventually([&] { return settle() == BatchForwarder::State::Connected; });
    }

    void send(const FlowRaw& r, const ActorRef& from) {
        auto message = newMessage(Message::kInternalId);
        *message->protocol.mutable_v1()->mutable_internal()->mutable_flow() = r;
        m_forwarder->tell(from, message);
        settle();
    }

    std::string lines() {
        std::string text;
        for (auto& l : m_logger->lines()) text += l + "\n";
        return text;
    }

    std::unique_ptr<FlowClusterServer> m_server;
    ActorRef m_installer;
    ActorRef m_forwarder;
    ActorRef m_collector, m_collectorB;
    std::shared_ptr<Inbox> m_collectorInbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_collectorInboxB = std::make_shared<Inbox>();
};

// The batching, buffering and connection cycle are the batch forwarder's
// (tests/net/BatchForwarderTest.cpp); here is what flow adds: FlowRaw
// records to a real flow cluster with the tenant's header and the signed
// token, each collector's egress share, and its own log lines.

TEST_F(ForwarderTest, RecordsReachTheClusterAndEachCollectorHearsItsShare) {
    m_server = std::make_unique<FlowClusterServer>(kForwarderToken, kForwarderPrefix);
    startForwarder();
    configure(m_server->uri(), m_collector);
    for (int i = 0; i < 3; ++i) send(record(i), m_collector);
    send(record(3, 300), m_collectorB);
    step(5000);  // past the connection skew
    ASSERT_TRUE(m_server->waitConnections(1)) << lines();
    step(55000);  // the send period from the first record
    ASSERT_TRUE(m_server->waitRecords(4)) << lines();
    auto records = m_server->records();
    ASSERT_EQ(records.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].SerializeAsString(), record(i, i == 3 ? 300 : 100).SerializeAsString()) << i;
    }
    EXPECT_TRUE(m_server->problems().empty()) << m_server->problems().front();

    // Each collector hears of its own records.
    Received a = m_collectorInbox->take(isEgress);
    Received b = m_collectorInboxB->take(isEgress);
    ASSERT_TRUE(a.message && b.message);
    const auto& ea = a.message->v1().internal().fx_egress();
    const auto& eb = b.message->v1().internal().fx_egress();
    const uint64_t la = (record(0).ByteSizeLong() + record(1).ByteSizeLong() + record(2).ByteSizeLong()) / 3;
    const uint64_t lb = record(3, 300).ByteSizeLong();
    EXPECT_EQ(ea.packets_sent(), 3u);
    EXPECT_EQ(ea.uncompressed_bytes_sent(), record(0).ByteSizeLong() + record(1).ByteSizeLong() + record(2).ByteSizeLong());
    EXPECT_EQ(eb.packets_sent(), 1u);
    EXPECT_EQ(eb.uncompressed_bytes_sent(), lb);
    const uint64_t frame = m_server->frames()[0].compressedBytes;
    EXPECT_LE(ea.compressed_bytes_sent() + eb.compressed_bytes_sent(), frame);
    EXPECT_GE(ea.compressed_bytes_sent() + eb.compressed_bytes_sent() + 2, frame * (3 * la + lb) / (3 * la + lb + 16));
    EXPECT_EQ(m_logger->countContaining("4 The cluster credential goes over an unencrypted connection"), 1u);
}

TEST_F(ForwarderTest, TlsClusterGetsTheSameRecordsWithoutTheWarning) {
    ASSERT_TRUE(cloudsim::trustSharedCaInVerifyingContext());
    m_server = std::make_unique<FlowClusterServer>(kForwarderToken, kForwarderPrefix, true);
    startForwarder();
    configure(m_server->uri(), m_collector);
    send(record(1), m_collector);
    step(5000);
    ASSERT_TRUE(m_server->waitConnections(1)) << lines();
    step(60000);
    ASSERT_TRUE(m_server->waitRecords(1)) << lines();
    EXPECT_TRUE(m_server->problems().empty());
    EXPECT_EQ(m_logger->countContaining("unencrypted"), 0u);
}

// A refused upgrade and the frames buffered meanwhile are told in flow's own
// words; the buffered frames and their egress reports go once the cluster
// takes the connection.
TEST_F(ForwarderTest, RefusalsAndBufferingAreLoggedInFlowsWordsAndTheFramesGoLater) {
    setKey("min-backoff-interval", "30000");
    setKey("max-backoff-interval", "30000");
    m_server = std::make_unique<FlowClusterServer>(kForwarderToken, kForwarderPrefix);
    m_server->refuseWith(503);
    startForwarder();
    configure(m_server->uri(), m_collector);
    // The retry is scheduled in the same turn as the line: settle after it.
    auto failures = [&](size_t n) {
        bool seen =
            eventually([&] { return m_logger->countContaining("6 Failed to connect, retrying in 30000 ms") >= n; });
        settle();
        return seen;
    };
    send(record(1), m_collector);
    step(5000);  // first attempt, refused; the retry is due 30 s after its end
    ASSERT_TRUE(failures(1)) << lines();
    step(55000);  // the batch (buffered) and the second attempt, refused
    ASSERT_TRUE(failures(2)) << lines();
    EXPECT_EQ(m_logger->countContaining("6 Buffering "), 1u);
    send(record(2), m_collector);
    step(60000);  // the second batch (buffered) and the third attempt, refused
    ASSERT_TRUE(failures(3)) << lines();
    EXPECT_EQ(m_logger->countContaining("6 Buffering "), 2u);
    EXPECT_EQ(m_server->connections(), 0);

    m_server->refuseWith(0);
    step(30000);
    ASSERT_TRUE(m_server->waitRecords(2)) << lines();
    auto frames = m_server->frames();
    ASSERT_EQ(frames.size(), 2u);  // oldest first, each its own frame
    EXPECT_EQ(frames[0].records[0].exporter_id(), 1u);
    EXPECT_EQ(frames[1].records[0].exporter_id(), 2u);
    EXPECT_EQ(m_collectorInbox->take(isEgress).message->v1().internal().fx_egress().packets_sent(), 1u);
    EXPECT_EQ(m_collectorInbox->take(isEgress).message->v1().internal().fx_egress().packets_sent(), 1u);

}

// Without a host every frame is buffered; one larger than the limit is
// dropped at once.
TEST_F(ForwarderTest, BufferOverflowIsLoggedInFlowsWords) {
    setKey("FlowdexForwarder.max-buffered-bytes", "1");
    startForwarder();
    send(record(1), m_collector);
    step(60000);
    ASSERT_TRUE(m_logger->waitForLine("6 Buffer overflow; dropping 1 frames; ")) << lines();
}

TEST_F(ForwarderTest, HostChangeReconnectsToTheNewHost) {
    m_server = std::make_unique<FlowClusterServer>(kForwarderToken, kForwarderPrefix);
    startForwarder();
    configure(m_server->uri(), m_collector);
    send(record(1), m_collector);
    step(5000);
    ASSERT_TRUE(m_server->waitConnections(1)) << lines();
    ASSERT_TRUE(waitConnected());

    FlowClusterServer second(kForwarderToken, kForwarderPrefix);
    configure(second.uri(), m_collector);
    ASSERT_TRUE(m_logger->waitForLine("6 Flowdex host changed; reconnecting wesocket to new host"));
    ASSERT_TRUE(m_logger->waitForLine("6 Short lived connection, retrying in"));
}

}  // namespace
