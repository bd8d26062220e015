#pragma once
// The agent's entry point for the cloud's TCP work, registered under the
// fixed endpoint -1. Each request makes one session child, which takes the
// request over and from then on talks to the cloud under the id the cloud
// chose. The service keeps no state, sets no limit and watches nobody.

#include "agent/v1/tcp.pb.h"
#include "agentlib/actor/Actor.h"

class TcpService : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -1;

    static Props props();

    void preStart() override;
    void receive(int id, const TcpProxyControl& control) override;
};
