#pragma once
// The agent's entry point for the cloud's scanning sessions, registered
// under the fixed endpoint -4. It owns the two pacers all ICMP traffic of its
// sessions goes through ("NmapScanManager" for discovery scans,
// "NmapPingManager" for the other pings) and makes one session per
// `create_session`.

#include <memory>

#include "agent/v1/agent.pb.h"
#include "agentlib/actor/Actor.h"

class NmapService : public Actor {
public:
    using Actor::receive;

    static constexpr int32_t kEndpointId = -4;

    // The ICMP worker, the platform's port scanner (none here) and the subnet map.
    static Props props(std::shared_ptr<ActorCell> icmpWorker, std::shared_ptr<ActorCell> platformScanner,
                       std::shared_ptr<ActorCell> subnetMap);
    NmapService(ActorRef icmpWorker, ActorRef platformScanner, ActorRef subnetMap);

    void preStart() override;
    void receive(int id, const GateMsg& message) override;

private:
    ActorRef m_icmpWorker;
    ActorRef m_platformScanner;
    ActorRef m_scanPacer;
    ActorRef m_pingPacer;
    ActorRef m_subnetMap;
};
