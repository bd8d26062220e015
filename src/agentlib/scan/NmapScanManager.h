#pragma once
// A pacer ("NmapScanManager", "NmapPingManager"): hands pings on to the ICMP
// worker, with their original sender, at most
// ScanService.scan-packets-per-period per ScanService.scan-rate-period ms.
// A refresh resets the tokens to the full amount (no accumulation) and is
// scheduled only while pings wait.

#include <deque>
#include <memory>

#include "agent/v1/nmap.pb.h"
#include "agentlib/actor/Actor.h"

class NmapScanManager : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> target);
    explicit NmapScanManager(ActorRef target) : m_target(std::move(target)) {}

    void preStart() override;
    void receive(int id, const NmapMsg& message) override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;

private:
    struct Waiting {
        ActorRef sender;
        MessagePtr message;
    };
    void dispatch();

    ActorRef m_target;
    int32_t m_tokens = 0;
    bool m_refreshQueued = false;
    std::deque<Waiting> m_queue;
};
