#include "agentlib/snmp/SnmpSession.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/net/SessionMessages.h"

namespace {

SnmpTarget* targetOf(SnmpMsg& message) {
    switch (message.msg_case()) {
        case SnmpMsg::kRequest: return message.mutable_request()->mutable_target();
        case SnmpMsg::kWalk: return message.mutable_walk()->mutable_target();
        default: return message.mutable_walk_rows()->mutable_target();
    }
}

bool hasOwnTarget(const SnmpMsg& message) {
    switch (message.msg_case()) {
        case SnmpMsg::kRequest: return message.request().has_target();
        case SnmpMsg::kWalk: return message.walk().has_target();
        default: return message.walk_rows().has_target();
    }
}

}  // namespace

SnmpSession::SnmpSession(ActorRef agent, ActorRef worker, int32_t id)
    : m_agent(std::move(agent)), m_worker(std::move(worker)), m_id(id) {}

Props SnmpSession::props(ActorRef agent, ActorRef worker, int32_t id) {
    return Props([agent, worker, id]() -> Actor* { return new SnmpSession(agent, worker, id); });
}

void SnmpSession::preStart() {
    tell(m_agent, makeAddEndpointMessage(m_id), self());
    auto connected = makeSnmpMsg(m_id, 0);
    connected->protocol.mutable_v1()->mutable_snmp()->mutable_connected();
    tell(m_agent, std::move(connected), self());
    m_rowWalker = actorOf(ActorProps::snmpRowWalker(m_worker), "SnmpRowWalker" + std::to_string(m_id));
}

MessagePtr SnmpSession::withTarget(const SnmpMsg& message, bool required) {
    if (hasOwnTarget(message)) return currentMessage();
    if (required && !m_target.has_host()) {
        // The cloud asked before it set a target: its request gets an answer
        // and the session stays.
        if (logLevel() >= 4) log(4, "SNMP session " + std::to_string(m_id) + ": request without a target");
        tell(m_agent, makeSnmpFailure(m_id, message, "No target"), self());
        auto clear = makeSnmpMsg(m_id, message.id());
        clear->protocol.mutable_v1()->mutable_snmp()->mutable_clear_request();
        tell(m_agent, std::move(clear), self());
        return nullptr;
    }
    auto copy = copyMessage(*currentMessage());
    *targetOf(*copy->protocol.mutable_v1()->mutable_snmp()) = m_target;
    return copy;
}

void SnmpSession::receive(int id, const SnmpMsg& message) {
    switch (message.msg_case()) {
        case SnmpMsg::kRequest:
            if (MessagePtr request = withTarget(message, true)) tell(m_worker, std::move(request), self());
            return;
        case SnmpMsg::kWalk:
            if (MessagePtr walk = withTarget(message, true)) {
                ActorRef walker = actorOf(ActorProps::snmpWalker(m_worker, m_settings), "SnmpWalker" + std::to_string(id));
                tell(walker, std::move(walk), self());
            }
            return;
        case SnmpMsg::kWalkRows: tell(m_rowWalker, withTarget(message, false), self()); return;
        case SnmpMsg::kSetTarget: m_target = message.set_target(); return;
        case SnmpMsg::kSettings:
            m_settings = message.settings();
            forward(m_rowWalker);
            // From the session itself: its limiting is its own requests'.
            tell(m_worker, currentMessage(), self());
            return;
        case SnmpMsg::kSetRate:
            forward(m_rowWalker);
            forward(m_worker);
            return;
        case SnmpMsg::kResetTarget: forward(m_worker); return;
        case SnmpMsg::kResult:
        case SnmpMsg::kFailure:
        case SnmpMsg::kNoResult: relayAnswer(message); return;
        case SnmpMsg::kRequestComplete: tell(m_agent, currentMessage(), self()); return;
        default: unhandled();
    }
}

void SnmpSession::relayAnswer(const SnmpMsg& message) {
    tell(m_agent, currentMessage(), self());
    if (sender() == m_rowWalker) return;
    auto clear = makeSnmpMsg(m_id, message.id());
    clear->protocol.mutable_v1()->mutable_snmp()->mutable_clear_request();
    tell(m_agent, std::move(clear), self());
}
