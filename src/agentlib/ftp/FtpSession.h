#pragma once
// One FTP session of the cloud: registers its id with the agent, asks the FTP
// server actor for the tenant's user, relays uploads and events to the cloud
// under its id, and withdraws the user when it ends. It always asks for its
// own tenant's user, whatever name a cloud request carries.

#include <string>

#include "agent/v1/ftp.pb.h"
#include "agentlib/actor/Actor.h"

class FtpSession : public Actor {
public:
    using Actor::receive;

    static Props props(ActorRef agent, ActorRef ftpServer, int32_t sessionId, std::string username);
    FtpSession(ActorRef agent, ActorRef ftpServer, int32_t sessionId, std::string username);

    void postStop() override;
    void receive(int id, const GateMsg& message) override;
    void receive(int id, const FtpMsg& message) override;

private:
    ActorRef m_agent;
    ActorRef m_ftpServer;
    int32_t m_sessionId;
    std::string m_username;
};
