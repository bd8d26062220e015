#include "agentlib/ftp/FtpSession.h"

#include "agentlib/core/Log.h"
#include "agentlib/ftp/FtpReports.h"
#include "agentlib/net/SessionMessages.h"

Props FtpSession::props(ActorRef agent, ActorRef ftpServer, int32_t sessionId, std::string username) {
    return Props([agent, ftpServer, sessionId, username]() -> Actor* {
        return new FtpSession(agent, ftpServer, sessionId, username);
    });
}

FtpSession::FtpSession(ActorRef agent, ActorRef ftpServer, int32_t sessionId, std::string username)
    : m_agent(std::move(agent)), m_ftpServer(std::move(ftpServer)), m_sessionId(sessionId),
      m_username(std::move(username)) {}

void FtpSession::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    tell(sender(), makeAddEndpointMessage(message.create_session()), self());
    FtpMsg* ftp = nullptr;
    auto start = makeFtpMessage(m_sessionId, ftp);
    ftp->mutable_start_server()->set_username(m_username);
    tell(m_ftpServer, std::move(start), self());
}

void FtpSession::receive(int, const FtpMsg& message) {
    switch (message.msg_case()) {
        case FtpMsg::kFtpUploaded:
        case FtpMsg::kFtpLog: {
            auto copy = copyMessage(*currentMessage());
            copy->id = m_sessionId;
            tell(m_agent, std::move(copy), self());
            return;
        }
        case FtpMsg::kStartDebugging:
        case FtpMsg::kStopDebugging:
            tell(m_ftpServer, currentMessage(), sender());
            return;
        case FtpMsg::kStartServer:
            if (message.start_server().username() != m_username) {
                // A session serves its own tenant only: another tenant's
                // name would route that tenant's uploads here.
                log(4, "FtpSession" + std::to_string(m_sessionId) + ": start_server for another user name; using " +
                           m_username);
                FtpMsg* ftp = nullptr;
                auto own = makeFtpMessage(currentMessage()->id, ftp);
                ftp->mutable_start_server()->set_username(m_username);
                tell(m_ftpServer, std::move(own), self());
                return;
            }
            tell(m_ftpServer, currentMessage(), self());
            return;
        case FtpMsg::kStopServer:
            tell(m_ftpServer, currentMessage(), self());
            return;
        default:
            unhandled();
            return;
    }
}

void FtpSession::postStop() {
    FtpMsg* ftp = nullptr;
    auto stop = makeFtpMessage(m_sessionId, ftp);
    ftp->mutable_stop_server();
    tell(m_ftpServer, std::move(stop), self());
}
