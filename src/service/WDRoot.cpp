#include "service/WDRoot.h"

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "service/ServiceHostProps.h"

Props WDRoot::props() {
    return Props::props<WDRoot>();
}

void WDRoot::makeMachinePing() {
    m_agentMachinePing = watch(actorOf(ServiceHostProps::agentMachinePing(), "AgentMachinePing"));
}

void WDRoot::preStart() {
    config().set("watchdog-message", "");
    if (logLevel() >= 6) log(6, "Watchdog system started");
    makeMachinePing();
    m_skyHook = watch(actorOf(ServiceHostProps::skyHook(0), "SkyHook"));
}

void WDRoot::terminated() {
    childTerminated(sender());
}

void WDRoot::childTerminated(const ActorRef& child) {
    if (child == m_agentMachinePing) {
        m_agentMachinePing.reset();
        tellAfter(self(), remakeMachinePing(), kMachinePingRemakeDelayMs, self());
        if (logLevel() >= 3) log(3, "AgentMachinePing actor failed; restarting");
    } else if (child == m_skyHook) {
        if (logLevel() >= 3) log(3, "SkyHook actor failed; restarting");
        const int32_t delay = config().getInt("WindowsService.sky-hook-poll-interval");
        m_skyHook = watch(actorOf(ServiceHostProps::skyHook(delay), "SkyHook"));
    }
}

void WDRoot::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == remakeMachinePing() && !m_agentMachinePing) makeMachinePing();
}

void WDRoot::postStop() {
    if (logLevel() >= 6) log(6, "Watchdog system terminating normally.");
}
