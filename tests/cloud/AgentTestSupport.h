#pragma once
// The agent actor in-process with a fake cloud WebSocket actor: the fake
// records what the agent tells it, and the test speaks for it (cloud
// messages and link reports go to the agent with the fake as sender). A
// scripted manager creates the agent as its child and records what the
// agent tells its parent and the agent's end.

#include <source_location>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "actor/ActorTestSupport.h"
#include "agentlib/cloud/Agent.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/net/SessionMessages.h"
#include "net/SessionTestSupport.h"

inline const std::string kTestAgentId = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline bool isWebSocketControl(const Message& m, WebSocketControl::Op op) {
    return m.v1().internal().has_websocket_control() && m.v1().internal().websocket_control().op() == op;
}
inline bool isMarker(const Message& m) {
    return m.v1().internal().has_test() && m.v1().internal().test().value() == -77;
}

inline std::shared_ptr<Message> gateMessage(const std::function<void(GateMsg&)>& fill, int id = 0) {
    auto message = newMessage(id);
    message->ctx.mutable_gate_session()->set_id(id);
    fill(*message->protocol.mutable_v1()->mutable_gate());
    return message;
}

inline std::shared_ptr<Message> agentOp(AgentProtobuf::Op op) {
    return std::make_shared<Agent::MsgHelper>(op);
}

// A reply of session `id` (a TCP event).
inline std::shared_ptr<Message> sessionReply(int id, const std::string& bytes) {
    auto message = newMessage(id);
    message->ctx.mutable_gate_session()->set_id(id);
    message->protocol.mutable_v1()->mutable_tcp_event()->set_received(bytes);
    return message;
}

class AgentTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        setKey("build-version", "9.8.7654");
        setKey("agent-type", "LinuxService");
        setKey("retry-websocket.interval", "100");
        setKey("quick-disconnect-max-backoff", "200");
        setKey("old-actors-delay", "60000");
        setKey("HealthMonitor.enable", "0");
        m_ws = std::make_shared<Inbox>();
        m_parent = std::make_shared<Inbox>();
        m_probe = std::make_shared<Inbox>();
        // Emptied by the fixture once the system has stopped: held messages
        // and senders would keep cells alive.
        m_inboxes.insert(m_inboxes.end(), {m_ws, m_parent, m_probe});
        auto ws = m_ws;
        auto linkAssociation = m_linkAssociation;
        ActorProps::webSocket = [ws, linkAssociation](const std::string&, const std::string&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      std::shared_ptr<Association> association) {
            *linkAssociation = association;
            return scripted([ws](ScriptedActor& actor) {
                actor.onStart = [ws] {
                    auto marker = newMessage(Message::kInternalId);
                    marker->protocol.mutable_v1()->mutable_internal()->mutable_test()->set_op(TestProtobuf::TEST_VALUE);
                    marker->protocol.mutable_v1()->mutable_internal()->mutable_test()->set_value(-77);
                    ws->put(Received{marker, Actor::self()});
                };
                actor.onMessage = [ws](const MessagePtr& message) {
                    ws->put(Received{message, Actor::sender()});
                };
            });
        };
        ActorProps::agentIdActor = [](const std::string&, const std::string&) {
            return scripted([](ScriptedActor& actor) { actor.onMessage = [](const MessagePtr&) {}; });
        };
        m_agentIdStorage.set("agent-id", kTestAgentId);
    }

    void TearDown() override {
        m_workers = GlobalWorkers();
        m_link.reset();
        m_agent.reset();
        m_manager.reset();
        m_prober.reset();
        SessionTest::TearDown();
        ActorProps::resetToPlaceholders();
    }

    // Creates the agent under a recording manager and waits for its link.
    void startAgent(bool throwOnExit = true, std::string parent = "") {
        auto info = std::make_shared<DomainInfo>();
        info->set_op(DomainInfo::ADD_DOMAIN);
        info->set_domain("acme");
        info->set_secret("s3cret");
        if (!parent.empty()) {
            info->set_parent(parent);
            info->set_parent_uuid("p-uuid");
        }
        auto recorded = m_parent;
        auto agentRef = std::make_shared<ActorRef>();
        Storage* status = &m_statusStorage;
        Storage* agentId = &m_agentIdStorage;
        const GlobalWorkers workers = m_workers;
        m_manager = spawn(scripted([=](ScriptedActor& actor) {
                              actor.onStart = [=] {
                                  *agentRef = Actor::watch(Actor::actorOf(
                                      Agent::props(workers, info, "http://127.0.0.1:1", status, agentId, throwOnExit),
                                      "MainAgent_acme"));
                              };
                              actor.onMessage = [recorded](const MessagePtr& message) {
                                  recorded->put(Received{message, Actor::sender()});
                              };
                              actor.onTerminated = [recorded] {
                                  recorded->put(Received{Actor::TERMINATED, Actor::sender()});
                              };
                          }),
                          "Manager");
        m_prober = spawn(scripted([probe = m_probe](ScriptedActor& actor) {
                             actor.onMessage = [probe](const MessagePtr& message) {
                                 probe->put(Received{message, Actor::sender()});
                             };
                         }),
                         "Prober");
        Received marker = m_ws->take(isMarker);
        ASSERT_TRUE(marker.sender) << logText();
        m_link = marker.sender;
        m_agent = m_link->parent();
        ASSERT_TRUE(m_agent);
    }

    std::string logText() {
        std::string text;
        for (const std::string& line : m_logger->lines()) text += line + "\n";
        return text;
    }

    // Every message told to the agent before this call has been handled.
    void drain(std::source_location where = std::source_location::current()) {
        m_agent->tell(m_prober, testPeek());
        m_probe->take([](const Message& m) { return m.v1().gate().has_premise_sequence(); }, where);
    }

    static std::shared_ptr<Message> testPeek() {
        auto message = newMessage(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_internal()->mutable_test()->set_op(TestProtobuf::PEEK_SEQUENCE_IDS);
        return message;
    }

    void fromLink(MessagePtr message) { m_agent->tell(m_link, std::move(message)); }
    void connected() { fromLink(agentOp(AgentProtobuf::CONNECTED)); }
    void cloudGate(const std::function<void(GateMsg&)>& fill, int id = 0) { fromLink(gateMessage(fill, id)); }
    void associate(int64_t id, int64_t sequence) {
        cloudGate([&](GateMsg& g) {
            g.mutable_associate()->set_id(id);
            g.mutable_associate()->set_sequence(sequence);
        });
    }

    // A session actor that registers `id` with the agent; what it gets goes to `inbox`.
    ActorRef session(int id, const std::shared_ptr<Inbox>& inbox, const std::string& name) {
        ActorRef ref = inboxActor(name, inbox);
        m_agent->tell(ref, makeAddEndpointMessage(id));
        return ref;
    }

    // Messages of the link's inbox that match, without waiting.
    size_t linkCount(const std::function<bool(const Message&)>& match) { return m_ws->count(match); }

    static bool isEnd(const Message& m) {
        return m.id == Message::kSystemId && m.v1().internal().actor().op() == ActorSystemProtobuf::TERMINATED;
    }
    // Whether the agent has ended by now, without waiting.
    bool agentEndedNow() { return m_parent->count(isEnd) != 0; }

    bool agentEnded(std::source_location where = std::source_location::current()) {
        Received ended = m_parent->take(
            [](const Message& m) {
                return m.id == Message::kSystemId && m.v1().internal().actor().op() == ActorSystemProtobuf::TERMINATED;
            },
            where);
        return static_cast<bool>(ended.message);
    }

    StorageVolatile m_statusStorage;
    StorageVolatile m_agentIdStorage;
    // The process-wide actors the agent is given; none by default.
    GlobalWorkers m_workers;
    std::shared_ptr<Inbox> m_ws;
    std::shared_ptr<Inbox> m_parent;
    std::shared_ptr<Inbox> m_probe;
    // The association the agent gave its last WebSocket actor.
    std::shared_ptr<std::shared_ptr<Association>> m_linkAssociation = std::make_shared<std::shared_ptr<Association>>();
    ActorRef m_manager;
    ActorRef m_prober;
    ActorRef m_link;
    ActorRef m_agent;
};
