#include "agentlib/flow/FlowdexCollector.h"

#include <source_location>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "agent/v1/flow_raw.pb.h"
#include "agent/v1/udp.pb.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/LogChannels.h"
#include "flow/FlowFixtures.h"
#include "flow/FlowTestSupport.h"
#include "flow/SFlowFixtures.h"

namespace {

InetAddr inetAddr4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port = -1) {
    InetAddr addr;
    addr.set_addr(std::string{char(a), char(b), char(c), char(d)});
    if (port >= 0) addr.set_port(port);
    return addr;
}

std::vector<uint32_t> boundPorts(const Message& m) {
    const auto& ports = m.v1().flowdex().configured().bound_port();
    return {ports.begin(), ports.end()};
}

class CollectorTest : public FlowTest {
protected:
    void SetUp() override {
        FlowTest::SetUp();
        start();
        m_udpService = inboxActor("UdpService", m_binds);
        m_old = inboxActor("FlowdexForwarder_old", m_oldFlows);
        m_new = inboxActor("FlowdexForwarder_new", m_newFlows);
        ActorRef oldRef = m_old, newRef = m_new, udp = m_udpService;
        auto agentInbox = m_agent;
        m_agentRef = spawn(scripted([=](ScriptedActor& actor) {
                               actor.onStart = [=] {
                                   Actor::actorOf(FlowdexCollector::props(oldRef, newRef, udp), "FlowdexCollector");
                               };
                               actor.onMessage = [agentInbox](const MessagePtr& message) {
                                   agentInbox->put(Received{message, Actor::sender()});
                               };
                               actor.onTerminated = [] {};
                           }),
                           "Agent");
        m_collector = m_agent->take([](const Message& m) { return m.v1().internal().has_agent(); }).sender;
        ASSERT_TRUE(m_collector);
    }

    void TearDown() override {
        m_collector.reset();
        m_udpService.reset();
        m_old.reset();
        m_new.reset();
        if (m_agentRef) stopAndWait(m_agentRef);
        m_agentRef.reset();
        m_agent->clear();
        for (auto& l : m_listeners) stopAndWait(l);
        m_listeners.clear();
        FlowTest::TearDown();
    }

    void sendConfig(bool enabled, const std::string& ports, int64_t mspId = 7) {
        auto message = newMessage(-9);
        FlowdexConfig* c = message->protocol.mutable_v1()->mutable_flowdex()->mutable_config();
        c->set_enabled(enabled);
        c->set_msp_id(mspId);
        c->set_client_id(-3);
        c->set_udp_ports(ports);
        c->set_obsolete_connect_retry(0);
        c->set_host("ws://old");
        c->set_token("secret-old");
        c->set_new_host("ws://new");
        c->set_new_token("secret-new");
        m_collector->tell(m_agentRef, message);
    }

    void sendStatus(const InetAddr& address, FlowdexDeviceStatus::ApprovalStatus status, int64_t id = 42,
                    int maxFlows = -1, int samplingRate = -1, bool simulated = false) {
        auto message = newMessage(-9);
        FlowdexDeviceStatus* s = message->protocol.mutable_v1()->mutable_flowdex()->mutable_device_status();
        s->set_device_id(id);
        *s->mutable_source_address() = address;
        s->set_status(status);
        if (maxFlows >= 0) s->set_max_flows_per_sec(static_cast<uint32_t>(maxFlows));
        if (samplingRate >= 0) s->set_sampling_rate(static_cast<uint32_t>(samplingRate));
        if (simulated) s->set_simulated_sampling(true);
        m_collector->tell(m_agentRef, message);
    }

    // A listener that reports `port` bound.
    ActorRef bindListener(uint16_t port) {
        ActorRef listener = inboxActor("UdpBound" + std::to_string(port), m_listenerInbox);
        auto message = newMessage(Message::kInternalId);
        *message->protocol.mutable_v1()->mutable_udp_event()->mutable_bound() = inetAddr4(0, 0, 0, 0, port);
        m_collector->tell(listener, message);
        return listener;
    }

    // Sends a datagram through `listener` and waits for its acknowledgement.
    void datagram(const ActorRef& listener, const InetAddr& from, const std::string& payload,
                  std::source_location where = std::source_location::current()) {
        auto message = newMessage(Message::kInternalId);
        UdpPacket* packet = message->protocol.mutable_v1()->mutable_udp_event()->mutable_received();
        packet->set_payload(payload);
        *packet->mutable_target() = from;
        message->ackTo = listener;
        m_collector->tell(listener, message);
        m_listenerInbox->take(isAckMessage, where);
    }

    Received takeCloud(FlowdexMsg::MsgCase c, std::source_location where = std::source_location::current()) {
        return m_agent->take(flowdexCase(c), where);
    }

    // FlowRaw records the new-cluster forwarder holds, once everything told
    // to it so far has arrived: a marker goes through its mailbox after them.
    size_t flowsAtNew(std::source_location where = std::source_location::current()) {
        drain(m_new, m_newFlows, where);
        return m_newFlows->count([](const Message& m) { return m.v1().internal().has_flow(); });
    }

    // Everything the collector told before the last acknowledgement or report
    // is already in the inboxes; this counts what the agent holds.
    size_t cloudCount(FlowdexMsg::MsgCase c, std::source_location where = std::source_location::current()) {
        drain(m_agentRef, m_agent, where);
        return m_agent->count(flowdexCase(c));
    }

    std::shared_ptr<Inbox> m_agent = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_binds = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_oldFlows = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_newFlows = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_listenerInbox = std::make_shared<Inbox>();
    ActorRef m_udpService, m_old, m_new, m_agentRef, m_collector;
    std::vector<ActorRef> m_listeners;
};

bool isBindRequest(const Message& m) { return m.v1().udp_proxy_control().has_create_bound_session(); }
int bindPortOf(const Received& r) {
    return r.message->v1().udp_proxy_control().create_bound_session().bind().local_address().port();
}

TEST_F(CollectorTest, TwoPortConfigGivesTheConfiguredSequence) {
    sendConfig(true, "2055, 6343");
    EXPECT_EQ(bindPortOf(m_binds->take(isBindRequest)), 2055);
    EXPECT_EQ(bindPortOf(m_binds->take(isBindRequest)), 6343);
    Received first = takeCloud(FlowdexMsg::kConfigured);
    EXPECT_EQ(first.message->v1().flowdex().configured().status(), FlowdexConfigured::DISCONNECTED);
    EXPECT_TRUE(boundPorts(*first.message).empty());
    EXPECT_EQ(first.message->id, -9);
    EXPECT_EQ(first.message->ctx.gate_session().id(), -9);

    bindListener(2055);
    Received a = takeCloud(FlowdexMsg::kConfigured);
    EXPECT_EQ(a.message->v1().flowdex().configured().status(), FlowdexConfigured::SENDING);
    EXPECT_EQ(boundPorts(*a.message), (std::vector<uint32_t>{2055}));
    bindListener(6343);
    Received b = takeCloud(FlowdexMsg::kConfigured);
    EXPECT_EQ(boundPorts(*b.message), (std::vector<uint32_t>{2055, 6343}));

    // The same list again: nothing released or requested, DISCONNECTED.
    sendConfig(true, "2055, 6343");
    Received again = takeCloud(FlowdexMsg::kConfigured);
    EXPECT_EQ(again.message->v1().flowdex().configured().status(), FlowdexConfigured::DISCONNECTED);
    EXPECT_EQ(boundPorts(*again.message), (std::vector<uint32_t>{2055, 6343}));
    drain(m_udpService, m_binds);
    EXPECT_EQ(m_binds->count(isBindRequest), 0u);

    // The configuration goes on to the new-cluster forwarder only (defaults).
    EXPECT_TRUE(m_newFlows->take(flowdexCase(FlowdexMsg::kConfig)).message);
    drain(m_old, m_oldFlows);
    EXPECT_EQ(m_oldFlows->count(flowdexCase(FlowdexMsg::kConfig)), 0u);
}

TEST_F(CollectorTest, PortListChanges) {
    struct Case {
        const char* list;
        std::vector<int> requested;
        std::vector<uint32_t> kept;
    } cases[] = {
        {"6343, 9995", {9995}, {6343}},
        // A held port stays only when the list writes it as its plain decimal
        // text, the text the cloud's own lists use: any other spelling costs a
        // release and a new request of the same port, not the port.
        {"02055, 6343", {2055}, {6343}},
        {"2055,,abc, 70000, 0, -5,6343", {}, {2055, 6343}},
        {"", {}, {}},
        {"2055,", {}, {2055}},
    };
    for (const Case& c : cases) {
        sendConfig(true, "2055,6343");
        takeCloud(FlowdexMsg::kConfigured);
        m_binds->take(isBindRequest);
        m_binds->take(isBindRequest);
        bindListener(2055);
        takeCloud(FlowdexMsg::kConfigured);
        bindListener(6343);
        takeCloud(FlowdexMsg::kConfigured);
        sendConfig(true, c.list);
        Received configured = takeCloud(FlowdexMsg::kConfigured);
        EXPECT_EQ(boundPorts(*configured.message), c.kept) << c.list;
        drain(m_udpService, m_binds);
        std::vector<int> requested;
        for (auto& r : [&] {
                 std::vector<Received> v;
                 for (auto& item : m_binds->all())
                     if (isBindRequest(*item.message)) v.push_back(item);
                 return v;
             }())
            requested.push_back(bindPortOf(r));
        EXPECT_EQ(requested, c.requested) << c.list;
        m_binds->clear();
        sendConfig(false, "");
        takeCloud(FlowdexMsg::kConfigured);
        drain(m_agentRef, m_agent);
        m_agent->clear();
    }
    EXPECT_GE(m_logger->countContaining("4 Invalid udp port token: \"abc\""), 1u);
    EXPECT_GE(m_logger->countContaining("4 Invalid udp port token: \"70000\""), 1u);
    EXPECT_GE(m_logger->countContaining("4 Invalid udp port token: \"\""), 1u);
}

TEST_F(CollectorTest, DisabledConfigReleasesPortsAndKeepsDevices) {
    sendConfig(true, "2055");
    takeCloud(FlowdexMsg::kConfigured);
    auto listener = bindListener(2055);
    takeCloud(FlowdexMsg::kConfigured);
    datagram(listener, inetAddr4(127, 0, 0, 5, 40000), netflowV5(1, 1));
    sendConfig(false, "2055");
    Received configured = takeCloud(FlowdexMsg::kConfigured);
    EXPECT_EQ(configured.message->v1().flowdex().configured().status(), FlowdexConfigured::DISABLED);
    EXPECT_TRUE(boundPorts(*configured.message).empty());
    ActorCell::awaitTermination(listener);
}

TEST_F(CollectorTest, UnknownExporterIsLookedUpThenAdmittedAfterApproval) {
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    const InetAddr exporter = inetAddr4(127, 0, 0, 9, 40001);
    datagram(listener, exporter, netflowV5(3, 3));
    Received lookup = takeCloud(FlowdexMsg::kDeviceLookup);
    EXPECT_EQ(toString(lookup.message->v1().flowdex().device_lookup().source_address()), "127.0.0.9");
    EXPECT_FALSE(lookup.message->v1().flowdex().device_lookup().source_address().has_port());

    // Before the verdict: counted, dropped, nothing forwarded, no second lookup.
    datagram(listener, exporter, netflowV5(3, 3));
    EXPECT_EQ(cloudCount(FlowdexMsg::kDeviceLookup), 0u);

    InetAddr key = inetAddr4(127, 0, 0, 9);
    sendStatus(key, FlowdexDeviceStatus::APPROVED, 42, -1, 10, false);
    Received config = takeCloud(FlowdexMsg::kDeviceConfig);
    EXPECT_EQ(config.message->v1().flowdex().device_config().device_id(), 42);
    EXPECT_EQ(config.message->v1().flowdex().device_config().device_status(), FlowdexDeviceConfiguration::SENDING);
    EXPECT_EQ(config.message->v1().flowdex().device_config().data_type(), FlowdexDeviceConfiguration::NETFLOWV5);

    const std::string payload = netflowV5(3, 3);
    datagram(listener, inetAddr4(127, 0, 0, 9, 40002), payload);
    Received flow = m_newFlows->take([](const Message& m) { return m.v1().internal().has_flow(); });
    ASSERT_TRUE(flow.message);
    EXPECT_EQ(flow.sender, m_collector);
    EXPECT_EQ(flow.message->id, Message::kInternalId);
    const FlowRaw& raw = flow.message->v1().internal().flow();
    EXPECT_EQ(raw.flow(), payload);
    EXPECT_EQ(raw.msp_id(), 7u);
    EXPECT_EQ(raw.client_id(), static_cast<uint64_t>(int64_t(-3)));
    EXPECT_EQ(raw.exporter_id(), 42u);
    EXPECT_EQ(raw.sampling_rate(), 10u);
    EXPECT_FALSE(raw.simulated_sampling());
    EXPECT_EQ(raw.ingestion_time(), flowtest::g_wallUs.load() / 1'000'000);
    EXPECT_EQ(raw.exporter_src_addr(), "127.0.0.9");
    EXPECT_EQ(raw.exporter_src_port(), 40001u);  // the datagram that made the record
    EXPECT_EQ(raw.exporter_dst_port(), 2055u);
    for (int field : {5, 7, 10, 12, 16, 17}) {
        EXPECT_FALSE(raw.GetReflection()->HasField(raw, raw.GetDescriptor()->FindFieldByNumber(field))) << field;
    }
    EXPECT_EQ(raw.parsing_errors_size(), 0);
    drain(m_old, m_oldFlows);
    EXPECT_EQ(m_oldFlows->count([](const Message& m) { return m.v1().internal().has_flow(); }), 0u);
}

TEST_F(CollectorTest, DatagramRoadsAllAcknowledgeAndCount) {
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    const InetAddr exporter = inetAddr4(127, 0, 0, 11, 5000);
    sendStatus(inetAddr4(127, 0, 0, 11), FlowdexDeviceStatus::APPROVED, 5, 100000);
    takeCloud(FlowdexMsg::kDeviceConfig);
    struct Case {
        const char* name;
        std::string payload;
        bool forwarded;
    } cases[] = {
        {"four bytes", std::string("\0\0\0\x05", 4), false},
        {"v9 of 19 bytes", netflowV9(1).substr(0, 19), false},
        {"v9 of 20 bytes", netflowV9(1), true},
        {"v5 of 23 bytes", netflowV5(1, 0).substr(0, 23), false},
        {"unknown version", Bytes().u16(7).zeros(30).str(), false},
        {"ipfix with a wrong length", ipfix({}, 3), false},
        {"ipfix header only (16 bytes)", ipfix({}), false},
        {"ipfix with a template", ipfix({{2, templateRecord(256, {{8, 4}})}}), true},
        {"sflow version word", Bytes().u32(5).zeros(40).str(), false},
    };
    for (const Case& c : cases) {
        m_newFlows->clear();
        datagram(listener, exporter, c.payload);
        EXPECT_EQ(flowsAtNew(), c.forwarded ? 1u : 0u)
            << c.name;
    }
}

TEST_F(CollectorTest, AdmissionUnderTheBucketAndLimitedTransitions) {
    setKey("FlowdexCollector.device-flow-limit-clear-ms", "1000");
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    const InetAddr exporter = inetAddr4(127, 0, 0, 12, 5000);
    // 10 flows/s, bucket 300 with the default multiplier, 10 tokens now.
    sendStatus(inetAddr4(127, 0, 0, 12), FlowdexDeviceStatus::APPROVED, 8, 10);
    takeCloud(FlowdexMsg::kDeviceConfig);
    auto flows = [&] { return flowsAtNew(); };

    datagram(listener, exporter, netflowV5(10, 0));  // takes the 10 tokens (type change reported first)
    takeCloud(FlowdexMsg::kDeviceConfig);
    EXPECT_EQ(flows(), 1u);
    datagram(listener, exporter, netflowV5(1, 0));  // refused: LIMITED, one report
    Received limited = takeCloud(FlowdexMsg::kDeviceConfig);
    EXPECT_EQ(limited.message->v1().flowdex().device_config().device_status(), FlowdexDeviceConfiguration::LIMITED);
    EXPECT_EQ(flows(), 1u);
    datagram(listener, exporter, netflowV5(1, 0));  // refused again: no report
    EXPECT_EQ(cloudCount(FlowdexMsg::kDeviceConfig), 0u);

    advanceAll(500);  // 5 tokens, but still within clear-ms of the refusal
    datagram(listener, exporter, netflowV5(2, 0));
    EXPECT_EQ(flows(), 2u);
    EXPECT_EQ(cloudCount(FlowdexMsg::kDeviceConfig), 0u);

    advanceAll(600);  // more than clear-ms after the last refusal
    datagram(listener, exporter, netflowV5(2, 0));
    EXPECT_EQ(flows(), 3u);
    Received sending = takeCloud(FlowdexMsg::kDeviceConfig);
    EXPECT_EQ(sending.message->v1().flowdex().device_config().device_status(), FlowdexDeviceConfiguration::SENDING);
}

TEST_F(CollectorTest, AdmissionCases) {
    struct Case {
        const char* name;
        int64_t mspId;
        FlowdexDeviceStatus::ApprovalStatus status;
        int maxFlows;
        int samplingRate;
        bool simulated;
        uint16_t count;
        bool admitted;
    } cases[] = {
        {"msp id not set", -1, FlowdexDeviceStatus::APPROVED, 500, 1, false, 1, false},
        {"pending", 7, FlowdexDeviceStatus::PENDING, 500, 1, false, 1, false},
        {"approved within tokens", 7, FlowdexDeviceStatus::APPROVED, 500, 1, false, 500, true},
        {"approved beyond tokens", 7, FlowdexDeviceStatus::APPROVED, 500, 1, false, 501, false},
        {"simulated sampling: 25 flows take 3", 7, FlowdexDeviceStatus::APPROVED, 3, 10, true, 25, true},
        {"simulated sampling: 31 flows take 4", 7, FlowdexDeviceStatus::APPROVED, 3, 10, true, 31, false},
        {"huge sampling rate takes 1", 7, FlowdexDeviceStatus::APPROVED, 1, -2, true, 100, true},
        {"zero limit refuses a flow", 7, FlowdexDeviceStatus::APPROVED, 0, 1, false, 1, false},
        {"zero limit refuses a count of 0", 7, FlowdexDeviceStatus::APPROVED, 0, 1, false, 0, false},
        {"a count of 0 takes a token", 7, FlowdexDeviceStatus::APPROVED, 1, 1, false, 0, true},
        {"simulated sampling: 0 flows take 1", 7, FlowdexDeviceStatus::APPROVED, 0, 10, true, 0, false},
        {"rate of 2^31 is not unlimited", 7, FlowdexDeviceStatus::APPROVED, -3, 1, false, 10, true},
    };
    uint8_t host = 20;
    for (const Case& c : cases) {
        sendConfig(true, "2055", c.mspId);
        auto listener = bindListener(2055);
        const InetAddr key = inetAddr4(127, 0, 0, host);
        uint32_t rate = c.samplingRate == -2 ? 0xFFFFFFFFu : uint32_t(c.samplingRate);
        uint32_t maxFlows = c.maxFlows == -3 ? 0x80000000u : uint32_t(c.maxFlows);
        {
            auto message = newMessage(-9);
            FlowdexDeviceStatus* s = message->protocol.mutable_v1()->mutable_flowdex()->mutable_device_status();
            s->set_device_id(host);
            *s->mutable_source_address() = key;
            s->set_status(c.status);
            s->set_max_flows_per_sec(maxFlows);
            s->set_sampling_rate(rate);
            s->set_simulated_sampling(c.simulated);
            m_collector->tell(m_agentRef, message);
        }
        m_newFlows->clear();
        datagram(listener, inetAddr4(127, 0, 0, host, 1000), netflowV5(c.count, 0));
        EXPECT_EQ(flowsAtNew(), c.admitted ? 1u : 0u)
            << c.name;
        ++host;
    }
}

TEST_F(CollectorTest, StatisticsEveryIntervalThenReset) {
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    advanceAll(60000);
    EXPECT_EQ(cloudCount(FlowdexMsg::kIngressStats), 0u);  // no device yet

    const InetAddr exporter = inetAddr4(127, 0, 0, 30, 999);
    datagram(listener, exporter, netflowV5(4, 1));  // creates the record
    datagram(listener, exporter, netflowV5(4, 1));  // DETECTED: dropped
    auto egress = newMessage(Message::kInternalId);
    auto* e = egress->protocol.mutable_v1()->mutable_internal()->mutable_fx_egress();
    e->set_packets_sent(3);
    e->set_uncompressed_bytes_sent(300);
    e->set_compressed_bytes_sent(120);
    m_collector->tell(m_new, egress);

    advanceAll(60000);
    Received ingress = takeCloud(FlowdexMsg::kIngressStats);
    Received out = takeCloud(FlowdexMsg::kEgressStats);
    const auto& stats = ingress.message->v1().flowdex().ingress_stats();
    ASSERT_EQ(stats.ingress_stats_entry_size(), 1);
    const auto& entry = stats.ingress_stats_entry(0);
    const int64_t len = int64_t(netflowV5(4, 1).size());
    EXPECT_EQ(entry.packets_received(), 2);
    EXPECT_EQ(entry.bytes_received(), 2 * len);
    EXPECT_EQ(entry.packets_dropped(), 2);
    EXPECT_EQ(entry.bytes_dropped(), 2 * len);
    EXPECT_EQ(entry.flows_received(), 4);
    EXPECT_EQ(entry.flows_dropped(), 4);
    EXPECT_EQ(stats.timestamp(), out.message->v1().flowdex().egress_stats().timestamp());
    EXPECT_EQ(out.message->v1().flowdex().egress_stats().packets_sent(), 3);
    EXPECT_EQ(out.message->v1().flowdex().egress_stats().uncompressed_bytes_sent(), 300);
    EXPECT_EQ(out.message->v1().flowdex().egress_stats().compressed_bytes_sent(), 120);

    advanceAll(60000);
    Received next = takeCloud(FlowdexMsg::kIngressStats);
    EXPECT_EQ(next.message->v1().flowdex().ingress_stats().ingress_stats_entry(0).packets_received(), 0);
    EXPECT_EQ(takeCloud(FlowdexMsg::kEgressStats).message->v1().flowdex().egress_stats().packets_sent(), 0);
}

TEST_F(CollectorTest, LookupRetriedOnlyWhileDetected) {
    setKey("FlowdexCollector.device-lookup-check-interval-ms", "1000");
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    const InetAddr a = inetAddr4(127, 0, 0, 40, 1);
    const InetAddr b = inetAddr4(127, 0, 0, 41, 1);
    datagram(listener, a, netflowV5(1, 0));
    datagram(listener, b, netflowV5(1, 0));
    takeCloud(FlowdexMsg::kDeviceLookup);
    takeCloud(FlowdexMsg::kDeviceLookup);
    sendStatus(inetAddr4(127, 0, 0, 41), FlowdexDeviceStatus::REMOVED);
    // Removed, then sending again: a new record and lookup, but one check.
    datagram(listener, b, netflowV5(1, 0));
    takeCloud(FlowdexMsg::kDeviceLookup);
    sendStatus(inetAddr4(127, 0, 0, 41), FlowdexDeviceStatus::REMOVED);
    advanceAll(1000);
    Received retry = takeCloud(FlowdexMsg::kDeviceLookup);
    EXPECT_EQ(toString(retry.message->v1().flowdex().device_lookup().source_address()), "127.0.0.40");
    advanceAll(1000);
    takeCloud(FlowdexMsg::kDeviceLookup);
    EXPECT_EQ(cloudCount(FlowdexMsg::kDeviceLookup), 0u);
}

// A datagram costs a token whatever count its sender writes; v9 records
// are counted from their flowsets. 10 flows/s with 10 tokens at first, 100
// datagrams at one instant.
TEST_F(CollectorTest, DatagramsCostTokensWhateverTheyClaim) {
    const std::string tmpl = templateRecord(256, {{8, 4}, {12, 4}, {7, 2}});
    const struct Case {
        const char* name;
        std::string payload;
        size_t forwarded;
    } cases[] = {
        {"v5 of 1.4 KB claiming 0 flows", netflowV5(0, 29), 10},
        {"v9 claiming 0 flows holding 5", netflowV9Sets(0, {{0, tmpl}, {256, std::string(50, '\1')}}), 2},
        {"v9 claiming 0 flows holding templates only", netflowV9Sets(0, {{0, tmpl}}), 10},
        {"ipfix holding templates only", ipfix({{2, tmpl}}), 10},
        {"v5 claiming 1 flow", netflowV5(1, 1), 10},
    };
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    uint8_t host = 70;
    for (const Case& c : cases) {
        sendStatus(inetAddr4(127, 0, 0, host), FlowdexDeviceStatus::APPROVED, host, 10);
        m_newFlows->clear();
        for (int i = 0; i < 100; ++i) datagram(listener, inetAddr4(127, 0, 0, host, 9000), c.payload);
        EXPECT_EQ(flowsAtNew(), c.forwarded) << c.name;
        ++host;
    }
}

// Records nobody approved give way to new exporters, least recently seen
// first; approved ones never do, and a table full of them refuses new
// exporters without a lookup.
TEST_F(CollectorTest, FullTableGivesUpUnapprovedRecordsOnly) {
    setKey("FlowdexCollector.max-devices", "3");
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    auto lookups = [&] {
        drain(m_agentRef, m_agent);
        std::vector<std::string> sources;
        while (m_agent->count(flowdexCase(FlowdexMsg::kDeviceLookup)) > 0) {
            Received lookup = takeCloud(FlowdexMsg::kDeviceLookup);
            sources.push_back(toString(lookup.message->v1().flowdex().device_lookup().source_address()));
        }
        return sources;
    };
    for (uint8_t host = 50; host < 53; ++host) datagram(listener, inetAddr4(127, 0, 1, host, 7), netflowV5(1, 0));
    EXPECT_EQ(lookups().size(), 3u);
    datagram(listener, inetAddr4(127, 0, 1, 50, 7), netflowV5(1, 0));  // .51 is now the least recently seen
    sendStatus(inetAddr4(127, 0, 1, 52), FlowdexDeviceStatus::NOT_APPROVED, 52);
    datagram(listener, inetAddr4(127, 0, 1, 60, 7), netflowV5(1, 0));
    datagram(listener, inetAddr4(127, 0, 1, 61, 7), netflowV5(1, 0));
    EXPECT_EQ(lookups(), (std::vector<std::string>{"127.0.1.60", "127.0.1.61"}));
    // .51 and .52 gave way: they are new exporters again.
    datagram(listener, inetAddr4(127, 0, 1, 51, 7), netflowV5(1, 0));
    EXPECT_EQ(lookups(), (std::vector<std::string>{"127.0.1.51"}));

    for (uint8_t host : {50, 61, 51}) sendStatus(inetAddr4(127, 0, 1, host), FlowdexDeviceStatus::APPROVED, host, 1000);
    for (uint8_t host = 100; host < 110; ++host) datagram(listener, inetAddr4(127, 0, 1, host, 7), netflowV5(1, 0));
    EXPECT_TRUE(lookups().empty());
    EXPECT_EQ(m_logger->countContaining("Device table full"), 1u);
    m_newFlows->clear();
    for (uint8_t host : {50, 61, 51}) datagram(listener, inetAddr4(127, 0, 1, host, 7), netflowV5(1, 0));
    EXPECT_EQ(flowsAtNew(), 3u);
}

// More new exporters than the lookup rate: the others are asked about when
// they send again, so a persistent sender gets its lookup.
TEST_F(CollectorTest, NewExportersBeyondTheLookupRateAreAskedWhenTheySendAgain) {
    setKey("FlowdexCollector.max-lookups-per-sec", "2");  // a burst of 20
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    for (uint8_t host = 1; host <= 30; ++host) datagram(listener, inetAddr4(127, 0, 2, host, 7), netflowV5(1, 0));
    drain(m_agentRef, m_agent);
    EXPECT_EQ(m_agent->count(flowdexCase(FlowdexMsg::kDeviceLookup)), 20u);
    m_agent->clear();
    datagram(listener, inetAddr4(127, 0, 2, 25, 7), netflowV5(1, 0));
    EXPECT_EQ(cloudCount(FlowdexMsg::kDeviceLookup), 0u);  // no token yet
    advanceAll(1000);
    datagram(listener, inetAddr4(127, 0, 2, 25, 7), netflowV5(1, 0));
    datagram(listener, inetAddr4(127, 0, 2, 3, 7), netflowV5(1, 0));  // asked already: no second lookup
    Received lookup = takeCloud(FlowdexMsg::kDeviceLookup);
    ASSERT_TRUE(lookup.message);
    EXPECT_EQ(toString(lookup.message->v1().flowdex().device_lookup().source_address()), "127.0.2.25");
    EXPECT_EQ(cloudCount(FlowdexMsg::kDeviceLookup), 0u);
    advanceAll(60000);
    EXPECT_TRUE(m_logger->waitForLine("4 Lookups of 11 new exporters held back"));
}

// 10,000 forged sources take every place, and then: a real exporter that
// starts later is still looked up, an approved one keeps sending, and the
// forged records age out.
TEST_F(CollectorTest, SpoofedSourcesCannotHoldTheTable) {
    setKey("FlowdexCollector.max-devices", "10000");
    setKey("FlowdexCollector.device-lookup-check-interval-ms", "3600000");
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    const InetAddr approved = inetAddr4(127, 0, 0, 5, 9);
    sendStatus(inetAddr4(127, 0, 0, 5), FlowdexDeviceStatus::APPROVED, 5, 100000);
    for (int i = 0; i < 10000; ++i) {
        datagram(listener, inetAddr4(127, 1, uint8_t(i >> 8), uint8_t(i), 7), netflowV5(1, 0));
        if (i % 1000 == 0) sendStatus(inetAddr4(127, 1, uint8_t(i >> 8), uint8_t(i)), FlowdexDeviceStatus::NOT_APPROVED, i);
    }
    advanceAll(60000);
    EXPECT_EQ(takeCloud(FlowdexMsg::kIngressStats).message->v1().flowdex().ingress_stats().ingress_stats_entry_size(),
              10000);
    EXPECT_EQ(m_agent->count(flowdexCase(FlowdexMsg::kDeviceLookup)), 1000u) << "ten seconds of lookups at most";
    m_agent->clear();

    datagram(listener, inetAddr4(127, 0, 0, 9, 2055), netflowV5(1, 0));
    Received lookup = takeCloud(FlowdexMsg::kDeviceLookup);
    ASSERT_TRUE(lookup.message);
    EXPECT_EQ(toString(lookup.message->v1().flowdex().device_lookup().source_address()), "127.0.0.9");
    m_newFlows->clear();
    datagram(listener, approved, netflowV5(1, 1));
    EXPECT_EQ(flowsAtNew(), 1u);

    // Past the expiry only the approved exporter is left.
    advanceAll(900000);
    datagram(listener, approved, netflowV5(1, 1));  // the collector has handled the ticks
    drain(m_agentRef, m_agent);
    m_agent->clear();
    advanceAll(60000);
    EXPECT_EQ(takeCloud(FlowdexMsg::kIngressStats).message->v1().flowdex().ingress_stats().ingress_stats_entry_size(),
              1);
}

TEST_F(CollectorTest, ListenerEndRebindsItsPort) {
    sendConfig(true, "2055");
    m_binds->take(isBindRequest);
    auto listener = bindListener(2055);
    takeCloud(FlowdexMsg::kConfigured);
    takeCloud(FlowdexMsg::kConfigured);
    stopAndWait(listener);
    EXPECT_EQ(bindPortOf(m_binds->take(isBindRequest)), 2055);
    Received configured = takeCloud(FlowdexMsg::kConfigured);
    EXPECT_EQ(configured.message->v1().flowdex().configured().status(), FlowdexConfigured::DISCONNECTED);
}

}  // namespace

namespace {

class ChannelTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        setChannelLogger(LogChannel::Flowdex, m_flowdexLog);
        setChannelLogger(LogChannel::UdpTrace, m_traceLog);
    }
    void TearDown() override {
        setChannelLogger(LogChannel::Flowdex, nullptr);
        setChannelLogger(LogChannel::UdpTrace, nullptr);
        CollectorTest::TearDown();
    }
    std::shared_ptr<CapturingLogger> m_flowdexLog = std::make_shared<CapturingLogger>();
    std::shared_ptr<CapturingLogger> m_traceLog = std::make_shared<CapturingLogger>();
};

TEST_F(ChannelTest, SessionReportListsPortsAndDevices) {
    setKey("agent-domain-prefix", "acme");
    setKey("FlowdexCollector.unapproved-device-expiry-ms", "3600000");  // the record outlives the report
    sendConfig(true, "2055,6343");
    takeCloud(FlowdexMsg::kConfigured);
    bindListener(2055);
    takeCloud(FlowdexMsg::kConfigured);
    bindListener(6343);
    takeCloud(FlowdexMsg::kConfigured);
    advanceAll(900000);
    ASSERT_TRUE(m_flowdexLog->waitForLine("Session Report"));
    auto lines = m_flowdexLog->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("---- Session Report --\nDomain Prefix: acme (-3)\nBound Ports: 2055 6343 \nDevice Status:\n"),
              std::string::npos)
        << lines[0];

    auto listener = bindListener(2055);  // replaces the first session
    datagram(listener, inetAddr4(127, 0, 0, 60, 1234), netflowV5(1, 0));
    // The statistics reports of the period have reset the counters since.
    advanceAll(900000);
    ASSERT_TRUE(eventually([&] { return m_flowdexLog->lines().size() == 2; }));
    EXPECT_NE(m_flowdexLog->lines()[1].find("\tDevice: { -1; ip address = 127.0.0.60 }; status = { DETECTED, SENDING, "
                                            "UNKNOWN }; sampling = { rate = 1, isSimulated = 0 }; limiter = { "
                                            "tokens=-1; size=-1; refill=-1 }; stats = { received = { pkts = 0; bytes "
                                            "= 0; flows = 0 }; dropped = { pkts = 0; bytes = 0; flows = 0 }; "
                                            "unknown = { pkts = 0; bytes = 0; flows = 0 } };\n"),
              std::string::npos)
        << m_flowdexLog->lines()[1];
}

// Templates are kept for approved exporters only and within the bytes
// all exporters share, also under 10,000 forged sources sending the
// largest template a datagram carries.
TEST_F(ChannelTest, TemplatesHeldOnlyForApprovedExportersWithinTheBudget) {
    const size_t tenFields = NetflowParser::templateBytes(10);
    setKey("FlowdexCollector.max-template-bytes", std::to_string(3 * tenFields));
    setKey("FlowdexCollector.dump-device-status-ms", "1000");
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    advanceAll(900000);  // the first report, after which they come every second
    ASSERT_TRUE(m_flowdexLog->waitForLine("Template Bytes: 0\n"));
    auto lastReport = [&](size_t reports) {
        EXPECT_TRUE(eventually([&] { return m_flowdexLog->lines().size() == reports; }));
        return m_flowdexLog->lines().back();
    };

    const std::vector<std::pair<uint16_t, uint16_t>> ten(10, {8, 4});
    std::string fourTemplates;
    for (uint16_t id = 256; id < 260; ++id) fourTemplates += templateRecord(id, ten);
    std::string largest = ipfix({{2, templateRecord(256, std::vector<std::pair<uint16_t, uint16_t>>(16377, {8, 4}))}});
    ASSERT_EQ(largest.size(), 65532u);
    for (int i = 0; i < 10000; ++i) datagram(listener, inetAddr4(127, 1, uint8_t(i >> 8), uint8_t(i), 7), netflowV5(1, 0));
    for (int i = 0; i < 100; ++i) {
        datagram(listener, inetAddr4(127, 1, uint8_t(i >> 8), uint8_t(i), 7), largest);
        datagram(listener, inetAddr4(127, 1, uint8_t(i >> 8), uint8_t(i), 7), ipfix({{2, fourTemplates}}));
    }
    advanceAll(1000);
    std::string report = lastReport(2);
    EXPECT_NE(report.find("Devices: 10000 (10000 not approved)\nTemplate Bytes: 0\n"), std::string::npos);

    sendStatus(inetAddr4(127, 0, 0, 5), FlowdexDeviceStatus::APPROVED, 5, 100000);
    datagram(listener, inetAddr4(127, 0, 0, 5, 9), largest);  // more fields than a template may have
    datagram(listener, inetAddr4(127, 0, 0, 5, 9), ipfix({{2, fourTemplates}}));
    advanceAll(1000);
    report = lastReport(3);
    EXPECT_NE(report.find("Template Bytes: " + std::to_string(3 * tenFields) + "\n"), std::string::npos);

    sendStatus(inetAddr4(127, 0, 0, 5), FlowdexDeviceStatus::NOT_APPROVED, 5);
    advanceAll(1000);
    report = lastReport(4);
    EXPECT_NE(report.find("Template Bytes: 0\n"), std::string::npos);
}

TEST_F(ChannelTest, UdpTraceLinesPerDatagram) {
    setKey("debug.udp-trace", "1");
    sendConfig(true, "2055");
    auto listener = bindListener(2055);
    datagram(listener, inetAddr4(10, 0, 0, 1, 40000), std::string(100, '\0'));
    auto lines = m_traceLog->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("FX: RCV 10.0.0.1:40000 -> 0.0.0.0:2055; 100 bytes"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("FX: ACK 10.0.0.1:40000"), std::string::npos) << lines[1];
}

TEST_F(CollectorTest, AgentStateReleasesAndRebindsPortsWhenEnabled) {
    setKey("FlowdexCollector.handle-agent-state-changes", "1");
    auto state = [&](AgentState::State s) {
        auto message = newMessage(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_internal()->mutable_agent_state()->set_state(s);
        m_collector->tell(m_agentRef, message);
    };
    sendConfig(true, "2055");
    takeCloud(FlowdexMsg::kConfigured);
    m_binds->take(isBindRequest);
    auto listener = bindListener(2055);
    takeCloud(FlowdexMsg::kConfigured);
    state(AgentState::DISCONNECTED);
    datagram(listener, inetAddr4(127, 0, 0, 70, 1), "x");  // its acknowledgement: the state was taken
    takeCloud(FlowdexMsg::kDeviceLookup);
    advanceAll(299999);
    EXPECT_EQ(cloudCount(FlowdexMsg::kConfigured), 0u);
    advanceAll(1);
    Received released = takeCloud(FlowdexMsg::kConfigured);
    EXPECT_EQ(released.message->v1().flowdex().configured().status(), FlowdexConfigured::DISCONNECTED);
    EXPECT_TRUE(boundPorts(*released.message).empty());
    ActorCell::awaitTermination(listener);
    state(AgentState::CONNECTED);
    EXPECT_EQ(bindPortOf(m_binds->take(isBindRequest)), 2055);
}

// ---- sFlow ----

std::string sflowTcp(uint8_t srcLast, uint16_t sport, uint8_t flags, uint32_t frame) {
    using namespace sflow;
    return flowSample({headerRecord(1, frame, 4,
                                    ethernet(0x0800, sflow::ipv4(6, ip4(0, 0, 0, srcLast), ip4(10, 0, 0, 2), tcp(sport, 80, flags))))});
}

uint32_t be32At(const std::string& d, size_t at) {
    return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) | (uint32_t(uint8_t(d[at + 2])) << 8) |
           uint8_t(d[at + 3]);
}
uint32_t be16At(const std::string& d, size_t at) { return (uint32_t(uint8_t(d[at])) << 8) | uint8_t(d[at + 1]); }

class SflowCollectorTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        sendConfig(true, "6343");
        m_listener = bindListener(6343);
        sendStatus(inetAddr4(127, 0, 0, 50), FlowdexDeviceStatus::APPROVED, 50, 1000000);
        takeCloud(FlowdexMsg::kDeviceConfig);
    }

    void TearDown() override {
        m_listener.reset();
        CollectorTest::TearDown();
    }

    // What the collector forwarded so far: a short datagram's acknowledgement
    // shows it has handled every tick and datagram before it.
    std::vector<std::string> forwarded(std::source_location where = std::source_location::current()) {
        datagram(m_listener, m_exporter, "", where);
        drain(m_new, m_newFlows, where);
        std::vector<std::string> out;
        for (auto& r : m_newFlows->all()) {
            if (r.message->v1().internal().has_flow()) out.push_back(r.message->v1().internal().flow().flow());
        }
        return out;
    }

    const InetAddr m_exporter = inetAddr4(127, 0, 0, 50, 6000);
    ActorRef m_listener;
};

TEST_F(SflowCollectorTest, WithoutAggregationEachFlowSampleIsOneV5Datagram) {
    setKey("FlowdexCollector.enable-sflow-aggregation", "0");
    setLogLevel(7);
    datagram(m_listener, m_exporter,
             sflow::datagram(5, {sflowTcp(1, 1000, 2, 300), sflowTcp(2, 1001, 2, 300), sflow::counterSample(),
                                 sflowTcp(3, 1002, 2, 300)}));
    auto flows = forwarded();
    ASSERT_EQ(flows.size(), 3u);
    for (size_t i = 0; i < flows.size(); ++i) {
        EXPECT_EQ(flows[i].size(), 72u);
        EXPECT_EQ(be16At(flows[i], 0), 5u);
        EXPECT_EQ(be16At(flows[i], 2), 1u);
        EXPECT_EQ(be32At(flows[i], 24), i + 1);
    }
    EXPECT_EQ(m_logger->countContaining("skipping null packet"), 1u);
    EXPECT_EQ(m_logger->countContaining("Received 4 samples from 50 127.0.0.50"), 1u);
    // The sFlow datagram counts as received (and the empty one that showed
    // the forwarding done); each v5 datagram adds its flow.
    advanceAll(60000);
    Received stats = takeCloud(FlowdexMsg::kIngressStats);
    ASSERT_TRUE(stats.message);
    const auto& entry = stats.message->v1().flowdex().ingress_stats().ingress_stats_entry(0);
    EXPECT_EQ(entry.packets_received(), 2);
    EXPECT_EQ(entry.flows_received(), 3);
    EXPECT_EQ(entry.flows_dropped(), 0);
}

TEST_F(SflowCollectorTest, SamplesOfOneConversationMergeUntilTheFlush) {
    const int64_t before = flowtest::g_wallUs.load();
    datagram(m_listener, m_exporter, sflow::datagram(5, {sflowTcp(1, 1000, 0x02, 300)}));
    advanceAll(1000);
    datagram(m_listener, m_exporter, sflow::datagram(5, {sflowTcp(1, 1000, 0x10, 500), sflowTcp(9, 7, 0, 60)}));
    EXPECT_TRUE(forwarded().empty());
    advanceAll(59000);  // the flush period since the start
    auto flows = forwarded();
    ASSERT_EQ(flows.size(), 1u);
    const std::string& d = flows[0];
    ASSERT_EQ(d.size(), 1464u);
    EXPECT_EQ(be16At(d, 2), 2u);
    const uint32_t seconds = uint32_t(flowtest::g_wallUs.load() / 1'000'000);
    EXPECT_EQ(be32At(d, 4), (seconds % 86400) * 1000);
    EXPECT_EQ(be32At(d, 8), seconds);
    EXPECT_EQ(be32At(d, 12), uint32_t(flowtest::g_wallUs.load() % 1'000'000) * 1000);
    EXPECT_EQ(be32At(d, 16), 0u);
    // Text order: "1-..." before "9-...".
    const size_t r0 = 24, r1 = 72;
    EXPECT_EQ(be32At(d, r0), 1u);
    EXPECT_EQ(be32At(d, r0 + 16), 2u);                                 // packets
    EXPECT_EQ(be32At(d, r0 + 20), (300u - 4 - 14) + (500u - 4 - 14));  // octets
    EXPECT_EQ(be32At(d, r0 + 24), uint32_t((before / 1'000'000) % 86400) * 1000);  // first sample's First
    EXPECT_EQ(be32At(d, r0 + 28), uint32_t(((before + 1'000'000) / 1'000'000) % 86400) * 1000);  // later Last
    EXPECT_EQ(uint8_t(d[r0 + 37]), 0x12);  // flags ORed
    EXPECT_EQ(be32At(d, r1), 9u);
    EXPECT_EQ(be32At(d, r1 + 16), 1u);
    EXPECT_EQ(std::string(d.substr(24 + 48 * 2)), std::string(1464 - 24 - 48 * 2, '\0'));
    advanceAll(60000);
    EXPECT_EQ(forwarded().size(), 1u);  // an empty table sends nothing
}

TEST_F(SflowCollectorTest, ThirtyOneFlowsGiveTwoDatagramsInTextOrder) {
    std::vector<std::string> samples;
    for (int i = 1; i <= 31; ++i) samples.push_back(sflowTcp(uint8_t(i), 1000, 2, 100));
    datagram(m_listener, m_exporter, sflow::datagram(5, {samples.begin(), samples.begin() + 16}));
    datagram(m_listener, m_exporter, sflow::datagram(5, {samples.begin() + 16, samples.end()}));
    advanceAll(60000);
    auto flows = forwarded();
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(be16At(flows[0], 2), 30u);
    EXPECT_EQ(be16At(flows[1], 2), 1u);
    EXPECT_EQ(be32At(flows[1], 16) - be32At(flows[0], 16), 30u);
    // 1, 10, 11, ..., 19, 2, 20, ...: the keys' text order.
    EXPECT_EQ(be32At(flows[0], 24), 1u);
    EXPECT_EQ(be32At(flows[0], 24 + 48), 10u);
    EXPECT_EQ(be32At(flows[0], 24 + 48 * 11), 2u);
    EXPECT_EQ(be32At(flows[1], 24), 9u);
    // The next flush numbers on from 31.
    datagram(m_listener, m_exporter, sflow::datagram(5, {samples[0]}));
    advanceAll(60000);
    flows = forwarded();
    ASSERT_EQ(flows.size(), 3u);
    EXPECT_EQ(be32At(flows[2], 16), be32At(flows[0], 16) + 31);
}

TEST_F(SflowCollectorTest, FullTableIsSentEarlyAndRemovedDeviceTakesItsFlows) {
    setKey("FlowdexCollector.max-aggregated-flows", "2");
    datagram(m_listener, m_exporter,
             sflow::datagram(5, {sflowTcp(1, 1, 2, 100), sflowTcp(2, 1, 2, 100), sflowTcp(1, 1, 2, 100)}));
    EXPECT_TRUE(forwarded().empty());  // a known flow merges into a full table
    datagram(m_listener, m_exporter, sflow::datagram(5, {sflowTcp(3, 1, 2, 100)}));
    auto flows = forwarded();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(be16At(flows[0], 2), 2u);

    sendStatus(inetAddr4(127, 0, 0, 50), FlowdexDeviceStatus::REMOVED);
    advanceAll(60000);
    EXPECT_EQ(forwarded().size(), 1u);
}

TEST_F(SflowCollectorTest, BadDatagramsAreAcknowledgedAndReportedAtMostTenTimesAMinute) {
    setLogLevel(7);
    std::ostringstream captured;
    std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
    for (int i = 0; i < 12; ++i) datagram(m_listener, m_exporter, sflow::datagram(5, {sflowTcp(1, 1, 2, 100)}, 0xFFFFFFFF));
    advanceAll(60000);
    datagram(m_listener, m_exporter, sflow::datagram(5, {sflowTcp(1, 1, 2, 100)}, 0xFFFFFFFF));
    std::cerr.rdbuf(old);
    const std::string text = captured.str();
    size_t reports = 0;
    for (size_t at = text.find("caught exception: 2"); at != std::string::npos; at = text.find("caught exception: 2", at + 1))
        ++reports;
    EXPECT_EQ(reports, 11u);
    EXPECT_EQ(m_logger->countContaining("Received sFlow packet with no valid NetFlow datagrams."), 13u);
    EXPECT_TRUE(forwarded().empty());
}

}  // namespace
