#pragma once
// The named ticks of the flow collectors and forwarders (see NamedTick.h).

#include "agentlib/runtime_services/NamedTick.h"

namespace FlowTimers {

// The forwarder's.
inline constinit const NamedTick doSendFlows{"DoSendFlows"};
inline constinit const NamedTick connectWebsocket{"ConnectWebsocket"};
inline constinit const NamedTick forwarderTimeout{"ConnectionTimeout"};

// The collector's; each periodic one comes again after its key's period.
inline constinit const PeriodicTick dumpDeviceStatus{"DumpDeviceStatus", "FlowdexCollector.dump-device-status-ms",
                                                     900000};
inline constinit const PeriodicTick refreshConfig{"RefreshConfig", "FlowdexCollector.refresh-config-ms", 60000};
inline constinit const PeriodicTick checkPortConfig{"CheckPortConfig", "FlowdexCollector.check-port-config-ms",
                                                    300000};
inline constinit const PeriodicTick deviceStatsTimer{"DeviceStatsTimer", "FlowdexCollector.device-stats-interval-ms",
                                                     60000};
inline constinit const PeriodicTick sendAggregatedFlows{"SendAggregatedFlows",
                                                        "FlowdexCollector.sflow-aggreation-timeout-ms", 60000};
// Once, after the link has been down for the key's time.
inline constinit const PeriodicTick collectorTimeout{"ConnectionTimeout", "FlowdexCollector.connect-timeout-ms",
                                                     300000};
inline constinit const NamedTick checkLookup{"CheckLookup"};

}  // namespace FlowTimers
