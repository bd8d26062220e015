#pragma once
// A tenant domain's syslog endpoint (-10). The cloud starts collection with
// `create_session`; the service keeps exactly one RavlinSession for the id
// the cloud chose, and replaces it (after the old one has ended) whenever
// the cloud asks again.

#include "agentlib/actor/Actor.h"
#include "agentlib/net/SessionSlot.h"

class RavlinService : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -10;

    static Props props(std::shared_ptr<ActorCell> oldForwarder, std::shared_ptr<ActorCell> newForwarder,
                       std::shared_ptr<ActorCell> udpService);
    RavlinService(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService);

    void preStart() override;
    void receive(int id, const GateMsg& message) override;
    void receive(int id, const RavlinMsg& message) override;
    void terminated() override;

private:
    ActorRef m_oldForwarder;
    ActorRef m_newForwarder;
    ActorRef m_udpService;
    // The RavlinSession child, one at a time.
    SessionSlot m_session;
};
