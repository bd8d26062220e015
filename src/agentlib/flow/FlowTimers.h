#pragma once
// The named ticks of the flow collectors and forwarders: one process-wide
// instance each, recognised by identity.

#include "agentlib/actor/Message.h"

namespace FlowTimers {

// The forwarder's.
const MessagePtr& doSendFlows();        // "DoSendFlows"
const MessagePtr& connectWebsocket();   // "ConnectWebsocket"
const MessagePtr& forwarderTimeout();   // "ConnectionTimeout" of the forwarder

// The collector's.
const MessagePtr& dumpDeviceStatus();     // "DumpDeviceStatus"
const MessagePtr& collectorTimeout();     // "ConnectionTimeout" of the collector
const MessagePtr& deviceStatsTimer();     // "DeviceStatsTimer"
const MessagePtr& checkLookup();          // "CheckLookup"
const MessagePtr& checkPortConfig();      // "CheckPortConfig"
const MessagePtr& sendAggregatedFlows();  // "SendAggregatedFlows"
const MessagePtr& refreshConfig();        // "RefreshConfig"

}  // namespace FlowTimers
