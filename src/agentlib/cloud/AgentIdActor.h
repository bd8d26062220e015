#pragma once
// Asks the cloud for this collector's agent id: one signed POST to
// "<tenant>/agents", retried with back-off until the cloud answers with a
// well-formed message, which goes to the parent (the agent); then it ends.

#include <memory>
#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/core/ConnectionAttemptManager.h"
#include "agentlib/core/ExponentialBackoff.h"
#include "agentlib/runtime_services/NamedTick.h"

class AgentIdActor : public Actor, public ConnectionAttemptManager {
public:
    using Actor::receive;

    static Props props(std::string const& tenantUrl, std::string const& secret);

    AgentIdActor(std::string tenantUrl, std::string secret);

    void preStart() override;
    void receive(std::shared_ptr<Message const> const& message) override;
    ~AgentIdActor() noexcept(false) override;

    // One request with its redirections; the cloud's message, or none after
    // a failure (logged, back-off fixed for 401, 403 and 404).
    std::shared_ptr<Message const> requestAgentId();

    static constinit inline const NamedTick DoRequest{"DoRequest"};

private:
    void fail(const std::string& text);

    std::string m_tenantUrl;
    std::string m_secret;
    ExponentialBackoff m_backoff;
};
