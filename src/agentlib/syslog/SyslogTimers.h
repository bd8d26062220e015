#pragma once
// The syslog actors' named ticks (see NamedTick.h).

#include "agentlib/runtime_services/NamedTick.h"

namespace SyslogTimers {

// The session's; each comes again after its key's period.
inline constinit const PeriodicTick refreshConfig{"RefreshConfig", "Ravlin.refresh-config-ms", 60000};
inline constinit const PeriodicTick deviceStatsTimer{"DeviceStatsTimer", "Ravlin.device-stats-interval-ms", 60000};
inline constinit const PeriodicTick unknownDeviceTimer{"UnknownDeviceTimer", "Ravlin.unknown-device-interval-ms",
                                                       60000};
inline constinit const PeriodicTick checkPortConfig{"CheckPortConfig", "Ravlin.check-port-config-ms", 300000};
// The session's and the forwarders' report.
inline constinit const PeriodicTick logStateTimer{"LogStateTimer", "Ravlin.log-state-interval-ms", 600000};
// The forwarders'.
inline constinit const NamedTick connectWebsocket{"ConnectWebsocket"};
inline constinit const NamedTick connectionTimeout{"ConnectionTimeout"};
inline constinit const NamedTick doSendLogs{"DoSendLogs"};

}  // namespace SyslogTimers
