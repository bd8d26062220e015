#pragma once
// A syslog session under test: a stand-in agent whose child is the real
// RavlinService, inboxes for the agent, the UDP service and both forwarders,
// the built-in configuration in the test's own layer, a manual timer clock,
// and builders for the cloud's and the listeners' messages.

#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "actor/ManualClockTestSupport.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/syslog/RavlinService.h"
#include "agentlib/syslog/SyslogProps.h"
#include "agentlib/syslog/SyslogTimers.h"
#include "net/SessionTestSupport.h"

using syslog::v1::forwarder::ForwarderMessage;

inline InetAddr ipv4(int a, int b, int c, int d, int port = -1) {
    InetAddr address;
    address.set_addr(std::string{char(a), char(b), char(c), char(d)});
    if (port >= 0) address.set_port(port);
    return address;
}

inline std::shared_ptr<Message> ravlinMessage(int id, const std::function<void(RavlinMsg&)>& fill) {
    auto message = newMessage(id);
    fill(*message->protocol.mutable_v1()->mutable_ravlin());
    return message;
}

inline std::shared_ptr<Message> configMessage(int id, bool enabled, int64_t msp = 0, int64_t client = 0,
                                              const std::string& host = "", const std::string& token = "") {
    return ravlinMessage(id, [&](RavlinMsg& m) {
        RavlinConfig* c = m.mutable_config();
        c->set_enabled(enabled);
        c->set_msp_id(msp);
        c->set_client_id(client);
        c->set_host(host);
        c->set_token(token);
    });
}

struct DeviceSetup {
    int64_t id;
    std::vector<InetAddr> addresses;
    int approval = RavlinDeviceStatus::APPROVED;
    int filterMask = -1;   // -1: no filter
    int64_t rate = -1;     // -1: no limiter
};

inline std::shared_ptr<Message> statusMessage(int id, const DeviceSetup& setup) {
    return ravlinMessage(id, [&](RavlinMsg& m) {
        RavlinDeviceStatus* s = m.mutable_device_status();
        s->set_device_id(setup.id);
        for (const auto& a : setup.addresses) *s->add_source_address() = a;
        s->set_status(static_cast<RavlinDeviceStatus::ApprovalStatus>(setup.approval));
        if (setup.filterMask >= 0) {
            auto* f = s->mutable_severity_filter();
            const int m = setup.filterMask;
            f->set_emergency(m & 1);
            f->set_alert(m & 2);
            f->set_critical(m & 4);
            f->set_error(m & 8);
            f->set_warning(m & 16);
            f->set_notice(m & 32);
            f->set_informational(m & 64);
            f->set_debug(m & 128);
        }
        if (setup.rate >= 0) s->mutable_rate_limiter()->set_max_packets_per_sec(static_cast<uint32_t>(setup.rate));
    });
}

inline bool isForwarded(const Message& m) { return m.v1().internal().has_forwarder_message(); }
inline const ForwarderMessage& forwarded(const Message& m) { return m.v1().internal().forwarder_message(); }
inline bool isLogRaw(const Message& m) { return isForwarded(m) && forwarded(m).has_log_raw(); }
inline bool isStats(const Message& m) { return isForwarded(m) && forwarded(m).has_device_stats(); }
inline bool isUnknown(const Message& m) { return isForwarded(m) && forwarded(m).has_event(); }
inline bool isBindRequest(const Message& m) { return m.v1().udp_proxy_control().has_create_bound_session(); }
inline int bindPortOf(const Message& m) {
    return m.v1().udp_proxy_control().create_bound_session().bind().local_address().port();
}

class SyslogSessionTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { m_storage->set(key, defaults.getString(key)); });
        m_storage->set("domain-prefix", "acme");
        m_storage->set("RavlinCollector.udp-ports", "5514");
        registerSyslogProps();
        m_report = std::make_shared<CapturingLogger>();
        setChannelLogger(LogChannel::Syslog, m_report);
        setLogLevel(7);
    }

    void TearDown() override {
        m_refs.clear();
        m_udp.reset(), m_old.reset(), m_new.reset(), m_acks.reset(), m_agent.reset();
        m_service.reset();
        m_session.reset();
        if (m_sentinel) stopAndWait(m_sentinel);
        m_sentinel.reset();
        if (m_started) stopSystem();
        // Held messages and their senders would keep cells alive.
        for (auto& inbox : {m_agentInbox, m_udpInbox, m_oldInbox, m_newInbox, m_ackInbox, m_listenerInbox}) {
            inbox->clear();
        }
        ManualClockActorTest::TearDown();
        setChannelLogger(LogChannel::Syslog, nullptr);
        ActorProps::resetToPlaceholders();
    }

    ActorRef inboxActor(const std::string& name, std::shared_ptr<Inbox> inbox,
                        std::function<void(const MessagePtr&)> also = {}) {
        ActorRef ref = spawn(scripted([inbox, also](ScriptedActor& actor) {
                                 actor.onMessage = [inbox, also](const MessagePtr& message) {
                                     if (also) also(message);
                                     inbox->put(Received{message, Actor::sender()});
                                 };
                                 actor.onTerminated = [] {};
                             }),
                             name);
        m_refs.push_back(ref);
        return ref;
    }

    // Starts the system, the inboxes and the agent with its syslog service.
    void start(std::source_location where = std::source_location::current()) {
        startSystemWithManualClock();
        startSentinel();
        m_udp = inboxActor("UdpService", m_udpInbox);
        m_old = inboxActor("RavlinForwarder_old", m_oldInbox);
        m_new = inboxActor("RavlinForwarder_new", m_newInbox);
        m_acks = inboxActor("Listener", m_ackInbox);
        auto holder = std::make_shared<ActorRef>();
        ActorRef old = m_old, neu = m_new, udp = m_udp;
        auto inbox = m_agentInbox;
        m_agent = spawn(scripted([=](ScriptedActor& actor) {
                            actor.onStart = [=] {
                                *holder = Actor::actorOf(RavlinService::props(old, neu, udp), "RavlinService");
                            };
                            actor.onMessage = [=](const MessagePtr& message) {
                                inbox->put(Received{message, Actor::sender()});
                            };
                            actor.onTerminated = [] {};
                        }),
                        "Agent");
        m_refs.push_back(m_agent);
        m_service = m_agentInbox->take(isAddEndpoint(RavlinService::kEndpointId), where).sender;
    }

    // Asks the service for session `id` and returns it once it answered.
    ActorRef createSession(int id, std::source_location where = std::source_location::current()) {
        auto create = newMessage(RavlinService::kEndpointId);
        create->protocol.mutable_v1()->mutable_gate()->set_create_session(id);
        m_service->tell(m_agent, create);
        m_session = m_agentInbox->take(isAddEndpoint(id), where).sender;
        return m_session;
    }

    // A listener stand-in that reports `port` bound to the session.
    ActorRef bindListener(int port) {
        ActorRef listener = inboxActor("UdpBound" + std::to_string(port), m_listenerInbox);
        auto bound = newMessage(Message::kInternalId);
        *bound->protocol.mutable_v1()->mutable_udp_event()->mutable_bound() = ipv4(0, 0, 0, 0, port);
        m_session->tell(listener, bound);
        return listener;
    }

    // A datagram from `source` as a listener delivers it, acknowledged to the
    // ack inbox.
    void datagram(const InetAddr& source, const std::string& payload) {
        auto message = newMessage(Message::kInternalId);
        UdpPacket* packet = message->protocol.mutable_v1()->mutable_udp_event()->mutable_received();
        packet->set_payload(payload);
        *packet->mutable_target() = source;
        message->ackTo = m_acks;
        m_session->tell(m_acks, message);
    }

    // Waits for `count` acknowledgements: every datagram before them was handled.
    void awaitAcks(int count, std::source_location where = std::source_location::current()) {
        for (int i = 0; i < count; ++i) {
            if (!m_ackInbox->take(isAck, where).message) return;
        }
    }

    void tick(const MessagePtr& timer) { m_session->tell(m_session, timer); }

    // The statistics of the next report, one per device in id order.
    std::vector<syslog::v1::forwarder::DeviceStatistics> takeStats(size_t devices, std::source_location where = std::source_location::current()) {
        std::vector<syslog::v1::forwarder::DeviceStatistics> all;
        for (size_t i = 0; i < devices; ++i) {
            Received r = m_newInbox->take(isStats, where);
            if (r.message) all.push_back(forwarded(*r.message).device_stats());
        }
        return all;
    }

    std::shared_ptr<Inbox> m_agentInbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_udpInbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_oldInbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_newInbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_ackInbox = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_listenerInbox = std::make_shared<Inbox>();
    std::shared_ptr<CapturingLogger> m_report;
    std::vector<ActorRef> m_refs;
    ActorRef m_udp, m_old, m_new, m_acks, m_agent, m_service, m_session;
};
