#pragma once
// The agent's entry point for the cloud's older reachability protocol
// (`ping` / PingMsg), registered under the fixed endpoint -5. Each ping
// session gets a "PingWorker" + id, which does its work through a private
// scanning session of the agent's NmapService.

#include <memory>

#include "agent/v1/agent.pb.h"
#include "agentlib/actor/Actor.h"

class PingService : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -5;

    static Props props(std::shared_ptr<ActorCell> nmapService);
    explicit PingService(ActorRef nmapService);

    void preStart() override;
    void receive(int id, const GateMsg& message) override;

private:
    ActorRef m_nmapService;
};
