#include "agentlib/ftp/FtpService.h"

#include "agentlib/core/Assert.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"

Props FtpService::props(ActorRef ftpServer, std::string domain) {
    return Props([ftpServer, domain]() -> Actor* { return new FtpService(ftpServer, domain); });
}

FtpService::FtpService(ActorRef ftpServer, std::string domain)
    : m_ftpServer(std::move(ftpServer)), m_domain(std::move(domain)) {}

void FtpService::preStart() {
    tell(parent(), makeAddEndpointMessage(kEndpointId), self());
}

void FtpService::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    if (!m_ftpProxy) {
        createSession(currentMessage());
        return;
    }
    tell(m_ftpProxy, POISON_PILL, self());
    m_pendingCreate = currentMessage();
}

void FtpService::createSession(const MessagePtr& createSession) {
    ACTOR_ASSERT(createSession->v1().gate().has_create_session());
    const int32_t id = createSession->v1().gate().create_session();
    ActorRef agent = parent();
    ActorRef child = actorOf(ActorProps::ftpSession(agent, m_ftpServer, id, m_domain), "FtpSession" + std::to_string(id));
    watch(child);
    m_ftpProxy = child;
    tell(child, createSession, agent);
}

void FtpService::receive(int, const FtpMsg& message) {
    if (!message.has_start_debugging() && !message.has_stop_debugging()) {
        unhandled();
        return;
    }
    if (m_ftpProxy) tell(m_ftpProxy, currentMessage(), sender());
}

void FtpService::terminated() {
    ACTOR_ASSERT(sender() == m_ftpProxy);
    if (m_pendingCreate) {
        MessagePtr pending = std::move(m_pendingCreate);
        m_pendingCreate.reset();
        createSession(pending);
    } else {
        m_ftpProxy.reset();
    }
}
