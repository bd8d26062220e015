#include "agentlib/syslog/RavlinService.h"

#include "agentlib/core/Assert.h"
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
      m_udpService(std::move(udpService)) {}

void RavlinService::preStart() { tell(parent(), makeAddEndpointMessage(kEndpointId), self()); }

void RavlinService::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    if (m_session) {
        syslog::logRoutine([] { return "Recreating session actor"; });
        tell(m_session, POISON_PILL, self());
        m_pendingCreate = currentMessage();
        return;
    }
    syslog::logRoutine([] { return "Creating session actor"; });
    createSession(currentMessage());
}

// Collection is addressed to the session's own id, never to the service.
void RavlinService::receive(int, const RavlinMsg&) { unhandled(); }

void RavlinService::createSession(MessagePtr const& createSession) {
    ACTOR_ASSERT(createSession->v1().gate().has_create_session());
    const int32_t id = createSession->v1().gate().create_session();
    m_session = actorOf(ActorProps::ravlinSession(parent(), m_oldForwarder, m_newForwarder, m_udpService),
                        "RavlinSession" + std::to_string(id));
    watch(m_session);
    tell(m_session, createSession, parent());
}

void RavlinService::terminated() {
    ACTOR_ASSERT(sender() == m_session);
    if (m_pendingCreate) {
        syslog::logRoutine([] { return "Session asked to be terminated; creating new session"; });
        MessagePtr pending = std::move(m_pendingCreate);
        m_pendingCreate.reset();
        createSession(pending);
        return;
    }
    syslog::logRoutine([] { return "Session terminated; will not be recreated."; });
    m_session.reset();
}
