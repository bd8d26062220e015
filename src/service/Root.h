#pragma once
// The first actor of the agent's actor system. Its start builds the agent
// process in a fixed order: the debug actor, a one-shot firewall worker, the
// crash-dump settings after a version change, the select engine, the
// process-wide workers, the release manager and the agent manager, which it
// then tells the tenant domain. Afterwards it only waits: the firewall worker
// ending is normal; any other watched actor ending ends the process with
// status 1, so that the watchdog service starts it again.

#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/NamedTick.h"
#include "agentlib/runtime_services/GlobalWorkers.h"

class Root : public Actor {
public:
    static Props props();

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void terminated() override;

    // The "CheckFirewallWorker" tick.
    static constinit inline const NamedTick checkFirewallWorker{"CheckFirewallWorker"};

    // (Re)creates the firewall rules for the agent executable, then stops.
    class FirewallWorker : public Actor {
    public:
        static Props props();
        void preStart() override;
    };

private:
    void start();
    void applyVersionChange();
    void childTerminated(const ActorRef& child);

    ActorRef m_agentManager;
    ActorRef m_firewallWorker;
    GlobalWorkers m_workers;
};

// Logs "Process exit [reason] 1" and ends the process at once with status 1.
[[noreturn]] void exitAgentProcess(const std::string& reason);
