#include "agentlib/ftp/FtpService.h"

#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"

Props FtpService::props(ActorRef ftpServer, std::string domain) {
    return Props([ftpServer, domain]() -> Actor* { return new FtpService(ftpServer, domain); });
}

FtpService::FtpService(ActorRef ftpServer, std::string domain)
    : m_ftpServer(std::move(ftpServer)),
      m_domain(std::move(domain)),
      m_session("FtpSession",
                [this](int32_t id) { return ActorProps::ftpSession(parent(), m_ftpServer, id, m_domain); }) {}

void FtpService::preStart() {
    tell(parent(), makeAddEndpointMessage(kEndpointId), self());
}

void FtpService::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    m_session.create(currentMessage());
}

void FtpService::receive(int, const FtpMsg& message) {
    if (!message.has_start_debugging() && !message.has_stop_debugging()) {
        unhandled();
        return;
    }
    if (m_session.running()) tell(m_session.session(), currentMessage(), sender());
}

void FtpService::terminated() { m_session.ended(); }
