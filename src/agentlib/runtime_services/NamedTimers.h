#pragma once
// The named timer ticks of process-wide use (see NamedTick.h).

#include "agentlib/runtime_services/NamedTick.h"

namespace NamedTimers {

// The debug actor's ticks.
inline constinit const NamedTick systemMetrics{"SystemMetrics"};
inline constinit const NamedTick validateHeap{"ValidateHeap"};

// Ticks of actors of the service subsystems; each belongs to one actor kind.
inline constinit const NamedTick refreshScanTokens{"RefreshScanTokens"};
inline constinit const NamedTick doWait{"DoWait"};
inline constinit const NamedTick doRefresh{"DoRefresh"};
inline constinit const NamedTick refill{"Refill"};
inline constinit const NamedTick udpServiceCheckPorts{"UdpServiceCheckPorts"};
inline constinit const NamedTick doTimeoutLogging{"DoTimeoutLogging"};
inline constinit const NamedTick createNextSession{"CreateNextSession"};
inline constinit const NamedTick udpManagerCheckPorts{"UdpManagerCheckPorts"};
inline constinit const NamedTick dumpListenerState{"DumpListenerState"};
// "DoPing" of the generic WebSocket actor.
inline constinit const NamedTick baseWebSocketPing{"DoPing"};
inline constinit const NamedTick checkDisabled{"CheckDisabled"};

}  // namespace NamedTimers
