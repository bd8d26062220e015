#pragma once
// The root actor of the watchdog process: keeps the machine-diagnostics actor
// "AgentMachinePing" and the recovery-script actor "SkyHook" alive, creating
// either again at once when it ends. A SkyHook made after a failure first
// waits one poll interval, so a failing script is not fetched in a loop.

#include "agentlib/actor/Actor.h"

class WDRoot : public Actor {
public:
    static Props props();

    void preStart() override;
    void postStop() override;
    void terminated() override;

private:
    void childTerminated(const ActorRef& child);

    ActorRef m_agentMachinePing;
    ActorRef m_skyHook;
};
