#pragma once
// The UDP session that only sends: ready once its options are applied.

#include "agentlib/net/UdpSessionBase.h"

class UdpSendingSession : public UdpSessionBase {
public:
    using UdpSessionBase::receive;

    // owner: the agent actor; id: the session id.
    static Props props(std::shared_ptr<ActorCell> owner, int id);
    UdpSendingSession(ActorRef owner, int32_t id) : UdpSessionBase(std::move(owner), id) {}

    void receive(int id, const UdpProxyControl& control) override;
};
