#pragma once
// The cloud link against the test cloud: a fixture with the select front, a
// trusted test CA, short timers and a fixed host interface, and a small
// actor that plays the agent towards the cloud WebSocket actor. The stand-in
// keeps an association, creates the WebSocket actor through the factory
// hook, records what it gets, relays the test's messages, confirms and
// replays the way the agent does, and (when asked) creates a new
// WebSocket actor after each disconnection.

#include <source_location>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/CloudLinkProps.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/NetworkSecurity.h"
#include "cloud/FixedTestInterface.h"
#include "cloudsim/lib/CloudSim.h"
#include "net/SessionTestSupport.h"

inline const std::string kCloudSecret = "cloud-link-secret";
inline const std::string kAgentId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// What the agent tells its link to purge, replay, reset or shut down.
inline MessagePtr linkControl(WebSocketControl::Op op, std::optional<int64_t> seq = std::nullopt) {
    auto control = newMessage(Message::kInternalId);
    WebSocketControl* c = control->protocol.mutable_v1()->mutable_internal()->mutable_websocket_control();
    c->set_op(op);
    if (seq) c->set_seq(*seq);
    return control;
}

struct StandInOptions {
    std::string url;
    std::string parentDomain;
    std::string parentUuid;
    // Answer cloud_sequence with a PURGE and associate with REPLAY/RESET.
    bool actAsAgent = true;
    // After DISCONNECTED: stop the actor and, once it ended, start a new one.
    bool reconnect = false;
};

inline bool isAgentOp(const Message& m, AgentProtobuf::Op op) {
    return m.v1().internal().has_agent() && m.v1().internal().agent().op() == op;
}
inline bool isConnected(const Message& m) { return isAgentOp(m, AgentProtobuf::CONNECTED); }
inline bool isDisconnected(const Message& m) { return isAgentOp(m, AgentProtobuf::DISCONNECTED); }
inline bool isGate(const Message& m) { return m.v1().has_gate(); }

// Plays the agent. Messages from the test (no sender) go to the link, or
// wait while no link is up; what the link reports goes to the inbox.
class AgentStandIn : public Actor {
public:
    using Actor::receive;

    AgentStandIn(StandInOptions options, std::shared_ptr<Association> association, std::shared_ptr<Inbox> inbox)
        : m_options(std::move(options)), m_association(std::move(association)), m_inbox(std::move(inbox)) {}

    void preStart() override { startLink(); }

    void receive(std::shared_ptr<Message const> const& message) override {
        if (message->id == Message::kSystemId) {
            Actor::receive(message);
            return;
        }
        const ActorRef from = sender();
        if (from && from == m_link) {
            fromLink(message);
            return;
        }
        if (m_ready || !m_options.reconnect) {
            tell(m_link, message, self());
        } else {
            m_waiting.push_back(message);
        }
    }

    void terminated() override {
        m_inbox->put(Received{Actor::TERMINATED, sender()});
        if (sender() == m_link && m_options.reconnect) startLink();
    }

    ActorRef link() const { return m_link; }

private:
    void startLink() {
        m_ready = false;
        m_link = actorOf(ActorProps::webSocket(m_options.url, kCloudSecret, m_options.parentDomain,
                                               m_options.parentUuid, kAgentId, m_association),
                         "WebSocket" + std::to_string(m_generation++));
        watch(m_link);
    }

    void toLink(WebSocketControl::Op op, int64_t seq, bool withSeq) {
        tell(m_link, linkControl(op, withSeq ? std::optional<int64_t>(seq) : std::nullopt), self());
    }

    void fromLink(const MessagePtr& message) {
        m_inbox->put(Received{message, sender()});
        if (isDisconnected(*message) && m_options.reconnect) {
            // As the agent suspends: what the test sends from now on waits
            // for the next link instead of dying with this one.
            m_ready = false;
            tell(m_link, Actor::POISON_PILL, self());
            return;
        }
        if (!m_options.actAsAgent || !message->v1().has_gate()) return;
        const GateMsg& gate = message->v1().gate();
        if (gate.has_cloud_sequence()) {
            m_association->m_receivedCloudToPremise = gate.cloud_sequence().sequence();
            m_association->m_receivedPremiseToCloud = gate.cloud_sequence().received();
            toLink(WebSocketControl::PURGE, gate.cloud_sequence().received(), true);
        } else if (gate.has_associate()) {
            if (gate.associate().id() == m_association->m_id.load()) {
                toLink(WebSocketControl::REPLAY, gate.associate().sequence(), true);
            } else {
                m_association->newAssociation(gate.associate().id());
                toLink(WebSocketControl::RESET, 0, false);
            }
            m_ready = true;
            for (const MessagePtr& waiting : m_waiting) tell(m_link, waiting, self());
            m_waiting.clear();
        }
    }

    StandInOptions m_options;
    std::shared_ptr<Association> m_association;
    std::shared_ptr<Inbox> m_inbox;
    ActorRef m_link;
    int m_generation = 0;
    bool m_ready = false;
    std::deque<MessagePtr> m_waiting;
};

class CloudLinkTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        setKey("proxy-type", "");
        setKey("min-backoff-skew", "0");
        setKey("max-backoff-skew", "0");
        setKey("min-backoff-interval", "20");
        setKey("max-backoff-interval", "100");
        setKey("agent-type", "LinuxService");
        setKey("build-version", "9.8.7654");
        setKey("WebSocket.send-period", "50");
        setKey("websocket.receive-timeout", "20");
        registerCloudLinkProps();
        ASSERT_TRUE(cloudsim::trustSharedCaInVerifyingContext());
        setInterfaceSource(fixedTestInterfaces);
        m_inbox = std::make_shared<Inbox>();
        m_association = std::make_shared<Association>();
    }

    void TearDown() override {
        m_agent.reset();
        SessionTest::TearDown();
        m_inbox->clear();
        setInterfaceSource(nullptr);
        ActorProps::resetToPlaceholders();
    }


    // Starts the stand-in agent, which starts the link.
    void startAgent(StandInOptions options) {
        m_inboxes.push_back(m_inbox);
        m_agent = spawn(Props([options, association = m_association, inbox = m_inbox]() -> Actor* {
                            return new AgentStandIn(options, association, inbox);
                        }),
                        "MainAgent_test" + std::to_string(m_agents++));
        m_inboxActors.push_back(m_agent);
    }

    void connect(const cloudsim::CloudSim& sim, StandInOptions options = {}, std::source_location where = std::source_location::current()) {
        if (options.url.empty()) options.url = sim.baseUrl();
        startAgent(options);
        Received connected = m_inbox->take(isConnected, where);
        if (!connected.message) ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << lastLines();
    }

    // Connected to a test cloud that confirms no frame, so that every frame
    // stays kept.
    void connectUnconfirmed(cloudsim::CloudSim& sim, StandInOptions options = {}) {
        sim.setSecret(kCloudSecret);
        sim.setCloudAcks(false);
        connect(sim, options);
    }

    // Tells `message` to the stand-in as the test (it relays it to the link).
    void reply(MessagePtr message) { m_agent->tell(ActorRef(), std::move(message)); }

    std::string lastLines() {
        std::string text;
        for (const std::string& line : m_logger->lines()) text += line + "\n";
        return text;
    }

    std::shared_ptr<Inbox> m_inbox;
    std::shared_ptr<Association> m_association;
    ActorRef m_agent;
    int m_agents = 0;
};

// A reply of an ordinary (batched) kind: gate log_message with a number.
inline std::shared_ptr<Message> numbered(int n, int session = 0) {
    auto message = newMessage(session);
    message->ctx.mutable_gate_session()->set_id(session);
    LogMessage* log = message->protocol.mutable_v1()->mutable_gate()->mutable_log_message();
    log->set_level(6);
    log->set_message("m" + std::to_string(n));
    return message;
}

inline std::shared_ptr<Message> tcpReceived(int session, const std::string& bytes) {
    auto message = newMessage(session);
    message->ctx.mutable_gate_session()->set_id(session);
    message->protocol.mutable_v1()->mutable_tcp_event()->set_received(bytes);
    return message;
}

// The numbers of the numbered replies in the frames, in order.
inline std::vector<int> numbersIn(const std::vector<cloudsim::CloudFrameRecord>& frames) {
    std::vector<int> numbers;
    for (const auto& frame : frames) {
        for (const MessagePtr& m : frame.messages) {
            if (m->v1().gate().has_log_message()) numbers.push_back(std::stoi(m->v1().gate().log_message().message().substr(1)));
        }
    }
    return numbers;
}
