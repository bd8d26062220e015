#include "agentlib/syslog/RavlinService.h"

#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/syslog/SyslogLog.h"

Props RavlinService::props(std::shared_ptr<ActorCell> oldForwarder, std::shared_ptr<ActorCell> newForwarder,
                           std::shared_ptr<ActorCell> udpService) {
    return Props([=]() -> Actor* { return new RavlinService(oldForwarder, newForwarder, udpService); });
}

RavlinService::RavlinService(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService)
    : m_oldForwarder(std::move(oldForwarder)),
      m_newForwarder(std::move(newForwarder)),
      m_udpService(std::move(udpService)),
      m_session("RavlinSession", [this](int32_t) {
          return ActorProps::ravlinSession(parent(), m_oldForwarder, m_newForwarder, m_udpService);
      }) {}

void RavlinService::preStart() { tell(parent(), makeAddEndpointMessage(kEndpointId), self()); }

void RavlinService::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    const bool recreating = m_session.running();
    syslog::logRoutine([&] { return recreating ? "Recreating session actor" : "Creating session actor"; });
    m_session.create(currentMessage());
}

// Collection is addressed to the session's own id, never to the service.
void RavlinService::receive(int, const RavlinMsg&) { unhandled(); }

void RavlinService::terminated() {
    const bool replacing = m_session.waiting();
    syslog::logRoutine([&] {
        return replacing ? "Session asked to be terminated; creating new session"
                         : "Session terminated; will not be recreated.";
    });
    m_session.ended();
}
