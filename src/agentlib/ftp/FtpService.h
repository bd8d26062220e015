#pragma once
// The agent's FTP endpoint (-8): one FTP session at a time per agent. A new
// `create_session` replaces the current session once it has ended.

#include <string>

#include "agent/v1/ftp.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/net/SessionSlot.h"

class FtpService : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -8;

    static Props props(ActorRef ftpServer, std::string domain);
    FtpService(ActorRef ftpServer, std::string domain);

    void preStart() override;
    void receive(int id, const GateMsg& message) override;
    void receive(int id, const FtpMsg& message) override;
    void terminated() override;

private:
    ActorRef m_ftpServer;
    std::string m_domain;
    // The FtpSession child, one at a time.
    SessionSlot m_session;
};
