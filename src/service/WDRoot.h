#pragma once
// The root actor of the watchdog process: keeps the machine-diagnostics actor
// "AgentMachinePing" and the recovery-script actor "SkyHook" alive, creating
// either again when it ends. A SkyHook made after a failure first waits one
// poll interval, so a failing script is not fetched in a loop; a failed
// AgentMachinePing is made again after the shortest ping interval, so one
// that fails as it starts (a setting it cannot read) is not made and failed
// again without pause.

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"

class WDRoot : public Actor {
public:
    static Props props();

    void preStart() override;
    void postStop() override;
    void terminated() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;

    // The wait before a failed AgentMachinePing is made again (ms).
    static constexpr int32_t kMachinePingRemakeDelayMs = 60000;

private:
    static constinit inline const NamedTick remakeMachinePing{"RemakeMachinePing"};
    void makeMachinePing();
    void childTerminated(const ActorRef& child);

    ActorRef m_agentMachinePing;
    ActorRef m_skyHook;
};
