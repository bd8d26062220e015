#pragma once
// One cloud scanning session ("NmapSession" + id): registers its id with its
// agent, announces itself with `connected`, turns each request into work (a
// discovery-scan worker, an SMB probe, port probes, a paced ping, a
// multi-target ping worker) and forwards every answer to its agent under
// its id. The legacy ping service gets sessions of this kind too, with its
// ping worker as their agent.

#include <memory>

#include "agent/v1/nmap.pb.h"
#include "agentlib/actor/Actor.h"

class NmapSession : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> agent, int id, std::shared_ptr<ActorCell> pingPacer,
                       std::shared_ptr<ActorCell> platformScanner, std::shared_ptr<ActorCell> scanPacer,
                       std::shared_ptr<ActorCell> subnetMap);
    NmapSession(ActorRef agent, int id, ActorRef pingPacer, ActorRef platformScanner, ActorRef scanPacer,
                ActorRef subnetMap);

    void preStart() override;
    void receive(int id, const NmapMsg& message) override;

private:
    void scan(const NmapScan& request);
    void forwardAnswer(bool fromWorker);

    const ActorRef m_agent;
    const int32_t m_id;
    const ActorRef m_pingPacer;
    const ActorRef m_platformScanner;
    const ActorRef m_scanPacer;
    const ActorRef m_subnetMap;
};
