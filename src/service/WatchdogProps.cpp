#include "service/WatchdogProps.h"

#include "service/AgentMachinePing.h"
#include "service/ServiceHostProps.h"
#include "service/SkyHook.h"

void registerWatchdogProps() {
    ServiceHostProps::agentMachinePing = [] { return AgentMachinePing::props(); };
    ServiceHostProps::skyHook = [](int32_t firstDelayMs) { return SkyHook::props(firstDelayMs); };
}
