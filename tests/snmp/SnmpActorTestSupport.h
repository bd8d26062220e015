#pragma once
// Stand-ins for the actors around the SNMP actors: an agent that registers
// endpoints, routes cloud messages by session id and keeps what would go to
// the cloud; an agent-control actor that keeps the routed v2 answers; a
// parent that keeps what its one child tells it; and OID and message
// helpers.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/v1/agent.pb.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/net/OidUtils.h"
#include "net/SessionTestSupport.h"

inline SnmpVarBind oidOf(const std::string& text) {
    SnmpVarBind oid;
    parseOid(text[0] == '.' ? text.substr(1) : text, &oid);
    return oid;
}

inline std::string oidText(const SnmpVarBind& oid) {
    std::string text;
    for (int i = 0; i < oid.path_size(); ++i) text += (i ? "." : "") + std::to_string(oid.path(i));
    return text;
}

// A v1 snmp message with id `snmpId` under Message id `id`; the caller sets the case.
inline std::shared_ptr<Message> snmpMessage(int id, int snmpId) { return makeSnmpMsg(id, snmpId); }
inline SnmpMsg& snmpOf(const std::shared_ptr<Message>& message) {
    return *message->protocol.mutable_v1()->mutable_snmp();
}

inline std::function<bool(const Message&)> snmpCase(SnmpMsg::MsgCase kind) {
    return [kind](const Message& m) { return m.v1().has_snmp() && m.v1().snmp().msg_case() == kind; };
}

// Kept as it was told: registrations and everything else an actor under
// test sends towards the cloud.
struct FakeAgentState {
    std::shared_ptr<Inbox> toCloud = std::make_shared<Inbox>();
    std::mutex lock;
    std::map<int, ActorRef> sessions;

    ActorRef session(int id) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = sessions.find(id);
        return found == sessions.end() ? ActorRef() : found->second;
    }
};

// The agent: makes its child from `child` (the SNMP service), registers
// endpoints by session id and keeps everything else it is told.
inline Props fakeAgent(std::shared_ptr<FakeAgentState> state, std::function<Props()> child, std::string childName) {
    return scripted([state, child, childName](ScriptedActor& actor) {
        actor.onStart = [child, childName] { Actor::actorOf(child(), childName); };
        actor.onMessage = [state](const MessagePtr& message) {
            const auto& internal = message->v1().internal();
            if (internal.has_agent() && internal.agent().op() == AgentProtobuf::ADD_ENDPOINT) {
                std::lock_guard<std::mutex> guard(state->lock);
                state->sessions[internal.agent().session()] = Actor::sender();
            }
            state->toCloud->put(Received{message, Actor::sender()});
        };
        actor.onTerminated = [] {};
    });
}

// A parent that makes one child from `child` and keeps what it is told.
struct ParentState {
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::mutex lock;
    ActorRef child;
    std::condition_variable started;

    ActorRef waitForChild() {
        std::unique_lock<std::mutex> guard(lock);
        started.wait_for(guard, kHangGuard, [this] { return child != nullptr; });
        return child;
    }
};

inline Props recordingParent(std::shared_ptr<ParentState> state, std::function<Props()> child, std::string childName) {
    return scripted([state, child, childName](ScriptedActor& actor) {
        actor.onStart = [state, child, childName] {
            ActorRef made = Actor::actorOf(child(), childName);
            std::lock_guard<std::mutex> guard(state->lock);
            state->child = made;
            state->started.notify_all();
        };
        actor.onMessage = [state](const MessagePtr& message) {
            state->inbox->put(Received{message, Actor::sender()});
        };
        actor.onTerminated = [] {};
    });
}
