#include "agentlib/flow/FlowTimers.h"

// Made on first use and never destroyed: ticks may still sit in the timer
// while the process exits.
#define FLOW_TIMER(function, name)                                                            \
    const MessagePtr& function() {                                                            \
        static const auto* instance = new MessagePtr(std::make_shared<SingletonMessage>(name)); \
        return *instance;                                                                     \
    }

namespace FlowTimers {

FLOW_TIMER(doSendFlows, "DoSendFlows")
FLOW_TIMER(connectWebsocket, "ConnectWebsocket")
FLOW_TIMER(forwarderTimeout, "ConnectionTimeout")
FLOW_TIMER(dumpDeviceStatus, "DumpDeviceStatus")
FLOW_TIMER(collectorTimeout, "ConnectionTimeout")
FLOW_TIMER(deviceStatsTimer, "DeviceStatsTimer")
FLOW_TIMER(checkLookup, "CheckLookup")
FLOW_TIMER(checkPortConfig, "CheckPortConfig")
FLOW_TIMER(sendAggregatedFlows, "SendAggregatedFlows")
FLOW_TIMER(refreshConfig, "RefreshConfig")

}  // namespace FlowTimers
