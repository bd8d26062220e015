#pragma once
// A tenant domain's SNMP endpoint (-3). The agent's instance opens one
// SnmpSession per cloud `create_session`; the agent-control instance answers
// canary pings and starts one SnmpV2Worker per routed v2 request.

#include "agent/v2/snmp.pb.h"
#include "agentlib/actor/Actor.h"

class SnmpService : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -3;

    explicit SnmpService(ActorRef worker);
    static Props props(ActorRef worker);

    void preStart() override;
    void receive(int id, const GateMsg& message) override;
    void receive(const agent::v2::CloudContext& ctx, const agent::v2::SnmpMsg& message) override;

private:
    ActorRef m_worker;
};
