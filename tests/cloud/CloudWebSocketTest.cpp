// The cloud WebSocket actor and its receiver against the test cloud on
// loopback: identity and token, batching and numbering, the agent's
// controls, cloud frames in, redirections and refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "agentlib/cloud/Authentication.h"
#include "agentlib/cloud/BootId.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/codec/Codec.h"
#include "cloud/CloudLinkTestSupport.h"
#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/GateScript.h"
#include "net/UpgradeOnlyPeer.h"

using cloudsim::CloudFrameRecord;
using cloudsim::CloudSim;
using cloudsim::CloudSimOptions;
using cloudsim::UpgradeFault;

namespace {

CloudSimOptions over(bool tls) {
    CloudSimOptions options;
    options.tls = tls;
    return options;
}

// Waits until connection `index` has `count` decoded frames; returns them.
// `limit` only bounds a wait that never ends: large frames under a sanitizer
// on a busy machine need far more than the default.
std::vector<CloudFrameRecord> framesOf(CloudSim& sim, size_t index, size_t count,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    sim.waitFor([&](const std::vector<cloudsim::ConnectionRecord>& records) {
        return records.size() > index && records[index].cloudFrames.size() >= count;
    }, limit);
    return sim.connection(index).cloudFrames;
}

std::string blockOf(const std::vector<MessagePtr>& messages) { return cloudsim::encodeCloudRecords(messages); }

bool hasLog(const Message& m, const std::string& text) {
    return m.v1().gate().has_log_message() && m.v1().gate().log_message().message() == text;
}

// A stand-in that only relays: the test itself answers for the agent.
StandInOptions relayOnly() {
    StandInOptions options;
    options.actAsAgent = false;
    return options;
}

class CloudWebSocketTest : public CloudLinkTest, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_P(CloudWebSocketTest, IdentityHeadersTokenAndFirstPing) {
    CloudSim sim(over(GetParam()));
    sim.setSecret(kCloudSecret);
    sim.setRequireIdentityHeaders(true);
    connect(sim);
    cloudsim::ConnectionRecord record = sim.connection(0);
    EXPECT_TRUE(record.tokenValid) << record.tokenProblem;
    EXPECT_TRUE(record.identityProblems.empty()) << record.identityProblems.front();
    EXPECT_EQ(record.path, "/agents/" + kAgentId + "/api");
    EXPECT_EQ(record.header("Kesto-Association"), "0 -1");
    EXPECT_EQ(record.header("Kesto-IPv4-Address"), "10.20.30.40");
    EXPECT_EQ(record.header("Kesto-IPv4-Subnet"), "24");
    EXPECT_EQ(record.header("Kesto-MAC-Address"), "02-42-ac-11-00-02");
    EXPECT_EQ(record.header("Kesto-Agent-Interfaces"), "KestoDefault");
    EXPECT_EQ(record.header("Kesto-Agent-Type"), "LinuxService");
    EXPECT_EQ(record.header("Kesto-Agent-Protocol"), "2");
    EXPECT_EQ(record.header("Kesto-Agent-Version"), agentVersion());
    EXPECT_EQ(record.header("Kesto-Agent-Boot-UUID"), bootUuid());
    EXPECT_FALSE(record.hasHeader("Kesto-Agent-Shared-Parent-Domain"));
    // The simulator's texts belong to simulated mode only.
    EXPECT_FALSE(record.hasHeader("Kesto-Routed-Networks"));
    EXPECT_FALSE(record.hasHeader("Kesto-Password-Usernames"));
    ASSERT_TRUE(sim.waitFor([](const auto& records) { return !records[0].pings.empty(); }));
    EXPECT_EQ(sim.connection(0).pings.front(), std::string(4, '\0'));
}

TEST_P(CloudWebSocketTest, SharedChildAgentNamesItsParent) {
    CloudSim sim(over(GetParam()));
    sim.setSecret(kCloudSecret);
    StandInOptions options;
    options.parentDomain = "acme";
    options.parentUuid = "11111111-2222-3333-4444-555555555555";
    connect(sim, options);
    EXPECT_EQ(sim.connection(0).header("Kesto-Agent-Shared-Parent-Domain"), "acme");
    EXPECT_EQ(sim.connection(0).header("Kesto-Agent-Shared-Parent-UUID"), options.parentUuid);
    EXPECT_TRUE(sim.connection(0).identityProblems.empty());
}

// Stopped with its agent, the link closes its connection at once: the server
// sees the end of the TCP stream, not at the end of a readiness request that
// still held the socket.
TEST_P(CloudWebSocketTest, StoppedLinkClosesItsConnectionAtOnce) {
    UpgradeOnlyPeer peer(GetParam());
    StandInOptions options;
    options.url = peer.baseUrl();
    startAgent(options);
    ASSERT_TRUE(m_inbox->take(isConnected).message) << lastLines();
    m_agent->tell(ActorRef(), Actor::POISON_PILL);
    // Well below the select actor's longest wait (10 s).
    EXPECT_TRUE(peer.waitForEnd(std::chrono::seconds(5))) << lastLines();
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, CloudWebSocketTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// Which replies leave at once and which wait for the period: each case sends
// the reply, then a TCP `received` (always at once). A reply that leaves at
// once makes its own frame; one that waits shares the second frame.
TEST_F(CloudLinkTest, ImmediateClassesAndBatching) {
    struct Case {
        const char* what;
        int sendPeriod;
        std::function<void(AgentMsg&)> fill;
        bool atOnce;
    };
    const std::vector<Case> cases = {
        {"tcp received", 60000, [](AgentMsg& m) { m.mutable_tcp_event()->set_received("x"); }, true},
        {"udp received", 60000,
         [](AgentMsg& m) {
             UdpPacket* p = m.mutable_udp_event()->mutable_received();
             p->set_payload("x");
             p->mutable_target()->set_port(1);
         },
         true},
        {"ssh result", 60000,
         [](AgentMsg& m) {
             SshChannelMessage* c = m.mutable_ssh()->mutable_channel_message();
             c->set_id(1);
             c->mutable_msg()->set_result("done");
         },
         true},
        {"http response, long period", 500,
         [](AgentMsg& m) { m.mutable_http_message()->mutable_chunked_message_end()->set_extension(""); }, true},
        {"http response, short period", 499,
         [](AgentMsg& m) { m.mutable_http_message()->mutable_chunked_message_end()->set_extension(""); }, false},
        {"tcp bound", 60000, [](AgentMsg& m) { m.mutable_tcp_event()->mutable_bound()->set_port(80); }, false},
        {"gate log message", 60000, [](AgentMsg& m) { m.mutable_gate()->mutable_log_message()->set_message("l"); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setKey("WebSocket.send-period", std::to_string(c.sendPeriod));
        CloudSim sim;
        connectUnconfirmed(sim);
        auto first = newMessage(5);
        first->ctx.mutable_gate_session()->set_id(5);
        c.fill(*first->protocol.mutable_v1());
        reply(first);
        reply(tcpReceived(5, "flush"));
        std::vector<CloudFrameRecord> frames = framesOf(sim, 0, c.atOnce ? 2 : 1);
        ASSERT_EQ(frames.size(), c.atOnce ? 2u : 1u);
        EXPECT_EQ(frames[0].sequence, 0);
        EXPECT_EQ(frames[0].received, -1);
        EXPECT_EQ(frames.back().messages.back()->v1().tcp_event().received(), "flush");
        EXPECT_EQ(frames[0].messages.size(), c.atOnce ? 1u : 2u);
        if (c.atOnce) {
            EXPECT_EQ(frames[1].sequence, 1);
        }
        stopAndWait(m_agent);
        m_inbox->clear();
        m_association = std::make_shared<Association>();
    }
}

TEST_F(CloudLinkTest, RepliesWithinThePeriodShareOneFrameInOrder) {
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    for (int i = 0; i < 5; ++i) reply(numbered(i));
    std::vector<CloudFrameRecord> frames = framesOf(sim, 0, 1);
    ASSERT_TRUE(frames[0].decoded);
    EXPECT_EQ(numbersIn(frames), (std::vector<int>{0, 1, 2, 3, 4}));
    // The cloud confirmed frame 0: the next frame reports the cloud's sequence.
    ASSERT_TRUE(m_inbox->take([](const Message& m) { return m.v1().gate().has_cloud_sequence(); }).message);
    reply(numbered(5));
    frames = framesOf(sim, 0, 2);
    EXPECT_EQ(frames[1].sequence, 1);
    EXPECT_EQ(frames[1].received, 0);
}

// A frame takes its numbers when its first reply arrives. When the agent
// starts a new association before the frame is due, the frame goes out with
// the new association's numbers, not with those it began under.
TEST_F(CloudLinkTest, FrameBegunBeforeANewAssociationCarriesTheNewNumbers) {
    setKey("WebSocket.send-period", "60000");
    setLogLevel(7);
    CloudSim sim;
    connectUnconfirmed(sim, relayOnly());
    reply(tcpReceived(2, "first"));
    ASSERT_EQ(framesOf(sim, 0, 1)[0].sequence, 0);
    reply(numbered(1));
    // A control behind the reply: once the link logs it, the reply is in the
    // pending frame.
    reply(linkControl(WebSocketControl::PURGE, -5));
    ASSERT_TRUE(m_logger->waitForLine("PURGE -5")) << lastLines();
    m_association->newAssociation(42);
    reply(tcpReceived(2, "second"));
    std::vector<CloudFrameRecord> frames = framesOf(sim, 0, 2);
    EXPECT_EQ(frames[1].sequence, 0);
    EXPECT_EQ(frames[1].received, -1);
    EXPECT_EQ(numbersIn({frames[1]}), (std::vector<int>{1}));
    EXPECT_EQ(frames[1].messages.size(), 2u);
    EXPECT_EQ(m_association->m_currSequence.load(), 1);
}

// Kept batches 3, 4, 6, 7 and one control each; then a fresh reply shows
// what was written before it.
TEST_F(CloudLinkTest, PurgeReplayAndReset) {
    struct Case {
        const char* what;
        WebSocketControl::Op op;
        bool withSeq;
        std::vector<int64_t> written; // frames the cloud gets, the fresh one (8) last
        size_t keptAfter;             // batches kept once the fresh one is written
    };
    const std::vector<Case> cases = {
        {"purge 5", WebSocketControl::PURGE, true, {8}, 3},
        {"replay 5", WebSocketControl::REPLAY, true, {6, 7, 8}, 3},
        {"replay without seq", WebSocketControl::REPLAY, false, {8}, 1},
        {"reset", WebSocketControl::RESET, false, {8}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_association = std::make_shared<Association>();
        std::vector<std::string> kept;
        for (int64_t s : {3, 4, 6, 7}) {
            SentBatch batch;
            batch.sequence = s;
            auto premise = cloudsim::gateRecord([s](GateMsg& g) {
                g.mutable_premise_sequence()->set_sequence(s);
                g.mutable_premise_sequence()->set_received(-1);
            });
            writeV1Frame(premise, std::vector<MessagePtr>{numbered(static_cast<int>(100 + s))}, batch.frame);
            kept.push_back(batch.frame);
            m_association->append(std::move(batch));
        }
        m_association->m_currSequence = 8;
        CloudSim sim;
        connectUnconfirmed(sim, relayOnly());
        reply(linkControl(c.op, c.withSeq ? std::optional<int64_t>(5) : std::nullopt));
        reply(numbered(1));
        std::vector<CloudFrameRecord> frames = framesOf(sim, 0, c.written.size());
        std::vector<int64_t> sequences;
        for (const auto& f : frames) sequences.push_back(f.sequence);
        EXPECT_EQ(sequences, c.written);
        if (c.written.size() == 3) {
            EXPECT_EQ(frames[0].payload, kept[2]) << "replayed byte for byte";
            EXPECT_EQ(frames[1].payload, kept[3]);
        }
        EXPECT_EQ(m_association->batchCount(), c.keptAfter);
        stopAndWait(m_agent);
        m_inbox->clear();
    }
}

TEST_F(CloudLinkTest, MultiBlockFrameArrivesInOrder) {
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    // The long block reaches the agent in several groups of the receiver.
    std::vector<MessagePtr> longBlock;
    for (int i = 4; i <= 73; ++i) longBlock.push_back(numbered(i));
    ASSERT_TRUE(sim.sendBlocks(0, {blockOf({numbered(1), numbered(2)}), blockOf({numbered(3)}), blockOf(longBlock)}));
    for (int i = 1; i <= 73; ++i) {
        Received got = m_inbox->take([](const Message& m) { return m.v1().gate().has_log_message(); });
        ASSERT_TRUE(got.message);
        EXPECT_EQ(got.message->v1().gate().log_message().message(), "m" + std::to_string(i));
    }
}

// Bad input from the cloud: what came before it is delivered, the link
// ends with one line naming the connection, nothing crashes.
TEST_F(CloudLinkTest, DamagedInputDeliversWhatCameBeforeAndEndsTheLink) {
    struct Case {
        const char* what;
        std::string second;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"garbage block", std::string("\x00\x00\x00\x10garbage-garbage-", 20), "failed deserialize size 20"},
        {"length beyond the frame", std::string("\x7f\xff\xff\xff\x1f\x8b\x08\x00\x00\x00\x00\x00", 12),
         "failed deserialize size 12"},
        {"short block", std::string("\x00\x00\x00\x02\x1f\x8b", 6), "failed deserialize size 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloudSim sim;
        sim.setSecret(kCloudSecret);
        connect(sim);
        ASSERT_TRUE(sim.sendBlocks(0, {blockOf({numbered(1)}), c.second}));
        Received first = m_inbox->take([](const Message& m) { return hasLog(m, "m1"); });
        EXPECT_TRUE(first.message);
        EXPECT_TRUE(m_inbox->take(isDisconnected).message);
        EXPECT_EQ(m_logger->countContaining(c.line), 1u) << lastLines();
        stopAndWait(m_agent);
        m_inbox->clear();
        m_association = std::make_shared<Association>();
    }
}

TEST_F(CloudLinkTest, OversizedFrameEndsTheLinkWithALine) {
    setKey("WebSocket.receive-buffer-kb", "1");
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    ASSERT_TRUE(sim.sendFrame(0, std::string(4096, 'x')));
    EXPECT_TRUE(m_inbox->take(isDisconnected).message);
    EXPECT_EQ(m_logger->countContaining("websocket read failed for " + sim.baseUrl()), 1u) << lastLines();
}

// A record of case `internal` from the cloud never reaches the agent or
// drives the link; the records around it do.
TEST_F(CloudLinkTest, InternalRecordsFromTheCloudAreDropped) {
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    auto shutdown = newMessage(0);
    shutdown->protocol.mutable_v1()->mutable_internal()->mutable_websocket_control()->set_op(
        WebSocketControl::SHUTDOWN);
    auto connected = newMessage(0);
    connected->protocol.mutable_v1()->mutable_internal()->mutable_agent()->set_op(AgentProtobuf::DISCONNECTED);
    ASSERT_TRUE(sim.sendBlocks(0, {blockOf({shutdown, numbered(1), connected, numbered(2)})}));
    EXPECT_TRUE(m_inbox->take([](const Message& m) { return hasLog(m, "m2"); }).message);
    reply(tcpReceived(3, "still up"));
    std::vector<CloudFrameRecord> frames = framesOf(sim, 0, 1);
    EXPECT_EQ(frames.back().messages.back()->v1().tcp_event().received(), "still up");
    EXPECT_EQ(m_inbox->count(isDisconnected), 0u);
    EXPECT_EQ(m_inbox->count([](const Message& m) { return m.v1().has_internal() && !isConnected(m); }), 0u);
}

TEST_F(CloudLinkTest, RemoteCloseAndSilenceEndTheLink) {
    {
        CloudSim sim;
        sim.setSecret(kCloudSecret);
        connect(sim);
        ASSERT_TRUE(sim.closeConnection(0));
        EXPECT_TRUE(m_inbox->take(isDisconnected).message);
        EXPECT_TRUE(m_logger->waitForLine("Remote closed connection for " + sim.baseUrl()));
        stopAndWait(m_agent);
        m_inbox->clear();
    }
    setKey("websocket.receive-timeout", "1");
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    EXPECT_TRUE(m_inbox->take(isDisconnected).message);
    EXPECT_TRUE(m_logger->waitForLine("websocket receiver timed out"));
}

TEST_F(CloudLinkTest, RedirectionKeepsOnlySchemeAndAuthority) {
    CloudSim target;
    target.setSecret(kCloudSecret);
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    sim.queueFault(UpgradeFault::redirect(308, target.baseUrl() + "/elsewhere/path"));
    connect(sim);
    ASSERT_EQ(target.connectionCount(), 1u);
    EXPECT_EQ(target.connection(0).path, "/agents/" + kAgentId + "/api");
    EXPECT_TRUE(target.connection(0).upgraded);
}

TEST_F(CloudLinkTest, RelativeRedirectionIsResolvedAgainstTheRequest) {
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    sim.queueFault(UpgradeFault::redirect(303, "/other/place"));
    connect(sim);
    ASSERT_EQ(sim.connectionCount(), 2u);
    EXPECT_EQ(sim.connection(1).path, "/agents/" + kAgentId + "/api");
}

TEST_F(CloudLinkTest, RedirectionFromHttpsToHttpIsRefused) {
    CloudSim plain;
    plain.setSecret(kCloudSecret);
    CloudSim sim(over(true));
    sim.setSecret(kCloudSecret);
    sim.queueFault(UpgradeFault::redirect(308, plain.baseUrl()));
    connect(sim);
    EXPECT_EQ(plain.connectionCount(), 0u) << "the token never went out in clear";
    EXPECT_EQ(sim.connectionCount(), 2u);
    EXPECT_GE(m_logger->countContaining("Refused redirection from https to http"), 1u);
}

// After a 401 every later delay of the actor is the unauthorized back-off,
// also after other failures.
TEST_F(CloudLinkTest, RefusalsFixTheBackOff) {
    struct Case {
        int status;
        const char* key;
    };
    for (const Case& c : {Case{401, "unauthorized-backoff"}, Case{403, "forbidden-backoff"},
                          Case{404, "forbidden-backoff"}}) {
        SCOPED_TRACE(c.status);
        setKey("unauthorized-backoff", "900000");
        setKey("forbidden-backoff", "900000");
        setKey(c.key, "300");
        CloudSim sim;
        sim.setSecret(kCloudSecret);
        sim.queueFault(UpgradeFault::answer(c.status));
        sim.queueFault(UpgradeFault::answer(500));
        connect(sim);
        ASSERT_EQ(sim.connectionCount(), 3u);
        const auto first = sim.connection(0).arrived;
        const auto second = sim.connection(1).arrived;
        const auto third = sim.connection(2).arrived;
        EXPECT_GE(second - first, std::chrono::milliseconds(300));
        EXPECT_GE(third - second, std::chrono::milliseconds(300));
        // Without the override the later delays would stay under 100 ms.
        EXPECT_GE(m_logger->countContaining("retry in 300ms"), 1u) << lastLines();
        stopAndWait(m_agent);
        m_inbox->clear();
        m_logger = std::make_shared<CapturingLogger>();
        setMainLogger(m_logger);
    }
}

TEST_F(CloudLinkTest, HandshakeFailuresRetryWithBackOff) {
    struct Case {
        const char* what;
        UpgradeFault fault;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"200", UpgradeFault::answer(200), "does not understand the WebSocket protocol"},
        {"302", UpgradeFault::redirect(302, "http://127.0.0.1:1/"), "Cannot upgrade to WebSocket connection"},
        {"closed during the handshake", UpgradeFault::drop(), "WebSocket connection error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloudSim sim;
        sim.setSecret(kCloudSecret);
        sim.queueFault(c.fault);
        connect(sim);
        EXPECT_EQ(sim.connectionCount(), 2u);
        EXPECT_GE(m_logger->countContaining(c.reason), 1u) << lastLines();
        stopAndWait(m_agent);
        m_inbox->clear();
    }
}

// Unconfirmed frames past the limit end the link; the next actor refuses to
// connect while they are kept.
TEST_F(CloudLinkTest, SentQueueLimit) {
    setKey("WebSocket.max-sent-queue-bytes", "100");
    CloudSim sim;
    connectUnconfirmed(sim);
    std::string noise(2000, '\0');
    Auth::randomBytes(noise.data(), noise.size()); // gzip cannot shrink it under the limit
    reply(tcpReceived(3, noise));
    EXPECT_TRUE(m_inbox->take(isDisconnected).message);
    EXPECT_TRUE(m_logger->waitForLine("unacknowledged bytes exceed limit 100"));
    stopAndWait(m_agent);
    m_inbox->clear();
    StandInOptions again;
    again.url = sim.baseUrl();
    startAgent(again);
    EXPECT_TRUE(m_inbox->take([](const Message& m) { return &m == Actor::TERMINATED.get(); }).message);
    EXPECT_TRUE(m_logger->waitForLine("sent queue limit reached Association("));
}

// What waits for the cloud has one byte bound: frames written while the
// unconfirmed bytes are at it acknowledge nobody (their producers' windows
// stay closed) until the cloud confirms enough.
TEST_F(CloudLinkTest, AboveTheBoundProducersWaitForTheCloudsConfirmation) {
    setKey("WebSocket.max-sent-queue-bytes", "4000");
    CloudSim sim;
    connectUnconfirmed(sim);
    auto acks = std::make_shared<Inbox>();
    m_inboxes.push_back(acks);
    ActorRef producer = inboxActor("Producer", acks);
    auto isAck = [](const Message& m) { return &m == Message::Ack.get(); };
    auto produce = [&](size_t bytes) {
        std::string noise(bytes, '\0');
        Auth::randomBytes(noise.data(), noise.size()); // gzip cannot shrink it
        auto message = tcpReceived(3, noise);
        message->ackTo = producer;
        reply(message);
    };
    // About 1,550 bytes a frame: the third reaches the bound.
    for (int i = 0; i < 4; ++i) produce(1500);
    framesOf(sim, 0, 4);
    EXPECT_TRUE(acks->take(isAck).message);
    EXPECT_TRUE(acks->take(isAck).message);
    EXPECT_TRUE(m_association->full()) << m_association->toString();
    EXPECT_EQ(acks->count(isAck), 0u) << "the frames at the bound acknowledged nobody";
    EXPECT_FALSE(m_inbox->count(isDisconnected)) << "flow control is no reason to drop the link";

    // The cloud confirms from now on: the next frame's confirmation makes
    // room, and every producer waiting reads on.
    sim.setCloudAcks(true);
    produce(10);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(acks->take(isAck).message) << i;
    EXPECT_FALSE(m_association->full());
    EXPECT_EQ(m_association->deferredAckCount(), 0u);
}

namespace {
// Random bytes (gzip cannot shrink them) more than the loopback connection
// buffers between a writer and a reader that stopped reading.
std::string incompressible(size_t bytes) {
    std::string noise(bytes, '\0');
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(noise.data() + i, &value, 8);
    }
    return noise;
}
constexpr size_t kPastConnectionBuffers = 24u << 20;
} // namespace

// A cloud that takes nothing: the frame is not out within the send
// time-out, counted for the whole frame, and the link is recycled; the
// frame stays kept for a replay.
TEST_F(CloudLinkTest, AFrameNotOutWithinTheSendTimeOutRecyclesTheLink) {
    setKey("websocket.send-timeout", "1000");
    // A cloud that reads nothing sends nothing either, pongs included: the
    // receiver's own time-out must not end the link first.
    setKey("websocket.receive-timeout", "300");
    setKey("Codec.max-uncompressed-bytes", std::to_string(64 << 20));
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    sim.setReadingPaused(true);
    reply(tcpReceived(3, incompressible(kPastConnectionBuffers)));
    EXPECT_TRUE(m_inbox->take(isDisconnected).message) << lastLines();
    EXPECT_TRUE(m_logger->waitForLine("WebSocket exception: Timeout")) << lastLines();
    EXPECT_EQ(m_association->batchCount(), 1u) << "kept for a replay";
    sim.setReadingPaused(false);
}

// While a large frame waits for the cloud to read, the receiver still reads
// what the cloud sends (its confirmations among it): the write never holds
// the connection for its whole length.
TEST_F(CloudLinkTest, TheReceiverReadsWhileALargeFrameWaitsForTheCloud) {
    setKey("websocket.send-timeout", "120000");
    // A cloud that reads nothing sends nothing either, pongs included.
    setKey("websocket.receive-timeout", "300");
    setKey("Codec.max-uncompressed-bytes", std::to_string(64 << 20));
    setLogLevel(7);
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    sim.setReadingPaused(true);
    reply(tcpReceived(3, incompressible(kPastConnectionBuffers)));
    ASSERT_TRUE(m_logger->waitForLine("send PremiseSequence(seq=0")) << lastLines();
    ASSERT_TRUE(sim.sendRecords(0, {cloudsim::cloudRecord(3, [](AgentMsg& msg) { msg.mutable_tcp_command()->set_write("x"); })}));
    Received command = m_inbox->take([](const Message& m) { return m.id == 3 && m.v1().tcp_command().write() == "x"; });
    EXPECT_TRUE(command.message) << "the cloud's message waited for the write";
    sim.setReadingPaused(false);
    // 24 MiB of noise through gzip and the test cloud's decoder.
    const std::vector<CloudFrameRecord> frames = framesOf(sim, 0, 1, std::chrono::seconds(120));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].decoded);
    EXPECT_EQ(m_inbox->count(isDisconnected), 0u);
}

// The frame trace, at its highest level, names kinds and sizes and prints
// each message, but never a secret the message carries.
TEST_F(CloudLinkTest, TraceShowsFramesButNoSecret) {
    auto trace = std::make_shared<CapturingLogger>();
    setChannelLogger(LogChannel::WsTrace, trace);
    setKey("debug.websocket-trace", "2");
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    auto launch = cloudsim::gateRecord([](GateMsg& gate) {
        MspChildInfo* child = gate.mutable_launch_child_agent();
        child->set_domain("kid");
        child->set_parent("acme");
        child->set_secret("child-tenant-secret-value");
    });
    const std::string block = blockOf({launch});
    ASSERT_TRUE(sim.sendBlocks(0, {block}));
    ASSERT_TRUE(m_inbox->take([](const Message& m) { return m.v1().gate().has_launch_child_agent(); }).message);
    reply(tcpReceived(2, "out"));
    ASSERT_TRUE(trace->waitForLine("< "));
    EXPECT_EQ(trace->countContaining("child-tenant-secret-value"), 0u);
    EXPECT_GE(trace->countContaining("<redacted>"), 1u);
    const std::string inSummary = "> " + std::to_string(block.size()) + " " + std::to_string(launch->protocol.ByteSizeLong()) +
                                  " 1:" + std::to_string(launch->protocol.ByteSizeLong());
    EXPECT_EQ(trace->countContaining(inSummary), 1u);
    setKey("debug.websocket-trace", "0");
    setChannelLogger(LogChannel::WsTrace, nullptr);
}
