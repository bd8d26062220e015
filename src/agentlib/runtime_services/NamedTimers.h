#pragma once
// The named timer ticks of process-wide use, one shared instance each:
// receivers recognise a tick by pointer identity, so every sender and
// receiver must use these instances.

#include "agentlib/actor/Message.h"

namespace NamedTimers {

// The debug actor's ticks.
const MessagePtr& systemMetrics();     // "SystemMetrics"
const MessagePtr& validateHeap();      // "ValidateHeap"

// Ticks of actors of the service subsystems; each belongs to one actor kind.
const MessagePtr& refreshScanTokens();     // "RefreshScanTokens"
const MessagePtr& doWait();                // "DoWait"
const MessagePtr& doRefresh();             // "DoRefresh"
const MessagePtr& refill();                // "Refill"
const MessagePtr& udpServiceCheckPorts();  // "UdpServiceCheckPorts"
const MessagePtr& doTimeoutLogging();      // "DoTimeoutLogging"
const MessagePtr& createNextSession();     // "CreateNextSession"
const MessagePtr& udpManagerCheckPorts();  // "UdpManagerCheckPorts"
const MessagePtr& dumpListenerState();     // "DumpListenerState"
const MessagePtr& baseWebSocketPing();     // "DoPing" of the generic WebSocket actor
const MessagePtr& checkDisabled();         // "CheckDisabled"

}  // namespace NamedTimers
