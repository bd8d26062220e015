#pragma once
// Stands in for a bound UDP session the UDP service refused (its limit of
// bound sessions was reached): registers the id, answers the request with a
// failed bind and ends.

#include "agent/v1/udp.pb.h"
#include "agentlib/actor/Actor.h"

class UdpFailSession : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> owner, int id);
    UdpFailSession(ActorRef owner, int32_t id) : m_owner(std::move(owner)), m_id(id) {}

    void preStart() override;
    void receive(int id, const UdpProxyControl& control) override;

private:
    ActorRef m_owner;
    int32_t m_id;
};
