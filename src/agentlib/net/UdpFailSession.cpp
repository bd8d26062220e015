#include "agentlib/net/UdpFailSession.h"

#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/UdpConfigHelpers.h"

Props UdpFailSession::props(std::shared_ptr<ActorCell> owner, int id) {
    return Props([owner, id]() -> Actor* { return new UdpFailSession(owner, id); });
}

void UdpFailSession::preStart() { tell(m_owner, makeAddEndpointMessage(m_id), self()); }

void UdpFailSession::receive(int, const UdpProxyControl& control) {
    if (control.msg_case() != UdpProxyControl::kCreateBoundSession) {
        unhandled();
        return;
    }
    const UdpBind& bind = control.create_bound_session().bind();
    if (udpLogWanted(kUdpSessionDebugKey)) {
        udpLog(kUdpSessionDebugKey, "Failed to create bind session for port " + std::to_string(bind.local_address().port()));
    }
    auto failed = newMessage(m_id);
    failed->protocol.mutable_v1()->mutable_udp_event()->mutable_command_failed()->mutable_bind()->CopyFrom(bind);
    tell(m_owner, failed, self());
    tell(self(), Actor::POISON_PILL, self());
}
