#pragma once
// The agent's SSH endpoint (session id -6): makes one SshSession child per
// gate create_session the cloud sends it.

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"

class SshService : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -6;

    SshService();

    void preStart() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const GateMsg& message) override;
    ~SshService() override;

private:
    static constinit inline const PeriodicTick kCheckConfiguration{"CheckConfiguration",
                                                                   "SshService.config-check-interval", 60000};
};
