#include "agentlib/core/ControlCharacters.h"
#include "agentlib/snmp/SnmpService.h"

#include <algorithm>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/SessionMessages.h"

namespace {

// Routing ids come from the cloud and end up in actor names and log lines.
std::string printable(std::string text) {
    return replaceControlCharacters(std::move(text), '?');
}

}  // namespace

SnmpService::SnmpService(ActorRef worker) : m_worker(std::move(worker)) {}

Props SnmpService::props(ActorRef worker) {
    return Props([worker]() -> Actor* { return new SnmpService(worker); });
}

void SnmpService::preStart() { tell(parent(), makeAddEndpointMessage(kEndpointId), self()); }

void SnmpService::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    const int32_t id = message.create_session();
    actorOf(ActorProps::snmpSession(parent(), m_worker, id), "SnmpSession" + std::to_string(id));
}

void SnmpService::receive(const agent::v2::CloudContext& ctx, const agent::v2::SnmpMsg& message) {
    switch (message.msg_case()) {
        case agent::v2::SnmpMsg::kCanaryPing: {
            auto pong = newMessage(Message::kInternalId);
            pong->ctx = ctx;
            pong->protocol.mutable_v2()->mutable_snmp()->mutable_canary_pong()->set_sequence(
                message.canary_ping().sequence());
            tell(sender(), std::move(pong), self());
            return;
        }
        case agent::v2::SnmpMsg::kRequest:
        case agent::v2::SnmpMsg::kBasicSnmpRequest: {
            const std::string requestId = ctx.has_routing() ? ctx.routing().request_id() : std::string();
            forward(actorOf(ActorProps::snmpV2Worker(m_worker), printable("SnmpV2Worker-" + requestId)));
            return;
        }
        default: unhandled();
    }
}
