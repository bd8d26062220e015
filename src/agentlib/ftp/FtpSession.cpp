#include "agentlib/ftp/FtpSession.h"

#include "agentlib/core/Log.h"
#include "agentlib/ftp/FtpReports.h"
#include "agentlib/ftp/FtpUploadBuffer.h"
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
        case FtpMsg::kFtpUploaded: {
            if (currentMessage()->id == m_sessionId) {
                // Already under this session's id: the file is not copied.
                tell(m_agent, currentMessage(), self());
                return;
            }
            // The file is copied into memory advised for huge pages: the
            // copy of a large upload then costs far fewer page faults.
            // The copy keeps the upload's bytes of the budget held.
            const auto* held = dynamic_cast<const FtpUploadMessage*>(currentMessage().get());
            auto copy = held ? std::make_shared<FtpUploadMessage>(m_sessionId, held->hold()) : newMessage(m_sessionId);
            copy->ctx.CopyFrom(currentMessage()->ctx);
            const FtpUploaded& from = message.ftp_uploaded();
            FtpUploaded* to = copy->protocol.mutable_v1()->mutable_ftp()->mutable_ftp_uploaded();
            *to->mutable_client() = from.client();
            to->set_file_name(from.file_name());
            to->set_username(from.username());
            to->set_directory(from.directory());
            FtpUploadBuffer::copy(*to->mutable_content(), from.content());
            tell(m_agent, std::move(copy), self());
            return;
        }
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
