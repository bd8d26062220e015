#include "agentlib/net/UdpSendingSession.h"

Props UdpSendingSession::props(std::shared_ptr<ActorCell> owner, int id) {
    return Props([owner, id]() -> Actor* { return new UdpSendingSession(owner, id); });
}

void UdpSendingSession::receive(int, const UdpProxyControl& control) {
    if (control.msg_case() != UdpProxyControl::kCreateSendingSession) {
        unhandled();
        return;
    }
    setOptions(control.create_sending_session().simple());
    auto ready = newMessage(m_id);
    ready->protocol.mutable_v1()->mutable_udp_event()->mutable_simple_sender_ready();
    tell(m_owner, ready, self());
}
