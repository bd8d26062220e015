#include "agentlib/net/UdpBoundSession.h"

#include "agentlib/core/LogChannels.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/UdpConfigHelpers.h"

Props UdpBoundSession::props(std::shared_ptr<ActorCell> owner, std::shared_ptr<ActorCell> requester, int id, int port,
                             std::shared_ptr<DomainInfo const> domain, std::shared_ptr<ActorCell> udpManager) {
    return Props([=]() -> Actor* { return new UdpBoundSession(owner, requester, id, port, domain, udpManager); });
}

UdpBoundSession::UdpBoundSession(ActorRef owner, ActorRef requester, int32_t id, int32_t port,
                                 std::shared_ptr<DomainInfo const> domain, ActorRef udpManager)
    : m_owner(std::move(owner)),
      m_id(id),
      m_domain(std::move(domain)),
      m_udpManager(std::move(udpManager)),
      m_requester(std::move(requester)),
      m_port(port) {}

void UdpBoundSession::preStart() {
    tell(m_requester, makeAddEndpointMessage(m_id), self());
    watch(m_requester);
    checkPortsAndRearm();
}

void UdpBoundSession::checkPortsAndRearm() {
    m_debugCheckPort = udpPortListed("UdpManager.debug-check-ports", m_port);
    m_tracing = udpConfigInt("debug.udp-trace", 0) != 0;
    tellAfter(self(), NamedTimers::udpServiceCheckPorts(), udpConfigInt("UdpManager.check-ports-ms", 60000), self());
}

void UdpBoundSession::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == NamedTimers::udpServiceCheckPorts()) checkPortsAndRearm();
}

void UdpBoundSession::receive(int, const UdpProxyControl& control) {
    if (control.msg_case() != UdpProxyControl::kCreateBoundSession) {
        unhandled();
        return;
    }
    if (m_debugCheckPort) {
        udpLog(kUdpSessionDebugKey, "Creating a bound session on port " +
                              std::to_string(control.create_bound_session().bind().local_address().port()));
    }
    auto request = newMessage(m_id);
    *request->protocol.mutable_v1()->mutable_udp_proxy_control() = control;
    request->actors.push_back(m_owner);
    tell(m_udpManager, request, self());
}

void UdpBoundSession::receive(int, const UdpEvent& event) {
    // Received datagrams are traced only while the switch was on at the last
    // port check, so the relay takes no configuration lock per datagram.
    if (event.has_received() && !m_tracing) {
        relay();
        return;
    }
    std::string trace = "UDP Service: FWD ";
    bool stopAfter = false;
    switch (event.msg_case()) {
        case UdpEvent::kReceived:
            trace += toString(event.received().target()) + " -> " + actorNameText(m_requester) + "; " +
                     std::to_string(event.received().payload().size()) + " bytes";
            break;
        case UdpEvent::kCommandFailed: {
            const UdpCommand& failed = event.command_failed();
            // A failed send concerns one datagram; the binding stays.
            if (!failed.has_send()) {
                if (logLevel() >= 6) {
                    log(6, "Failed to bind to port: " +
                               std::to_string(failed.has_bind() ? failed.bind().local_address().port() : 0));
                }
                stopAfter = true;
            }
            trace += shortDebugString(failed, 0) + " -> " + actorNameText(m_requester);
            break;
        }
        case UdpEvent::kBound:
            if (m_debugCheckPort) udpLog(kUdpSessionDebugKey, "UdpSession received bound message ");
            trace += shortDebugString(event.bound(), 0) + " -> " + actorNameText(m_requester);
            if (m_listener && m_listener != sender()) unwatch(m_listener);
            m_listener = sender();
            watch(m_listener);
            break;
        case UdpEvent::kUnbound:
            trace += shortDebugString(event.unbound(), 0) + " -> " + actorNameText(m_requester);
            break;
        default:
            unhandled();
            break;
    }
    logUdpTrace(trace);
    relay();
    if (stopAfter) tell(self(), Actor::POISON_PILL, self());
}

void UdpBoundSession::relay() {
    // The event under the session's id, reading the listener's payload
    // rather than a copy of it: a datagram's bytes are not copied again.
    MessagePtr relayed = sharePayload(m_id, currentMessage());
    // The relayed message carries the listener's one acknowledgement.
    moveAckTarget(currentMessage(), *relayed);
    tell(m_requester, relayed, self());
}

void UdpBoundSession::receive(int, const UdpCommand& command) {
    switch (command.msg_case()) {
        case UdpCommand::kSend:
            tell(m_listener, currentMessage(), self());
            break;
        case UdpCommand::kUnbind: {
            tell(m_listener, currentMessage(), self());
            auto unbound = newMessage(m_id);
            unbound->protocol.mutable_v1()->mutable_udp_event()->mutable_unbound();
            tell(m_owner, unbound, self());
            tell(self(), Actor::POISON_PILL, self());
            break;
        }
        default:
            unhandled();
            break;
    }
}

void UdpBoundSession::terminated() {
    if (m_listener && sender() == m_listener) tell(self(), Actor::POISON_PILL, self());
}
