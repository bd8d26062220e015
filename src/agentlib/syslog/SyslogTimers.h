#pragma once
// The syslog actors' named timer ticks, one process-wide instance each:
// receivers recognise a tick by identity.

#include "agentlib/actor/Message.h"

namespace SyslogTimers {

// The session's.
const MessagePtr& refreshConfig();      // "RefreshConfig"
const MessagePtr& deviceStatsTimer();   // "DeviceStatsTimer"
const MessagePtr& unknownDeviceTimer(); // "UnknownDeviceTimer"
const MessagePtr& checkPortConfig();    // "CheckPortConfig"
// The session's and the forwarders' report.
const MessagePtr& logStateTimer();      // "LogStateTimer"
// The forwarders'.
const MessagePtr& connectWebsocket();   // "ConnectWebsocket"
const MessagePtr& connectionTimeout();  // "ConnectionTimeout"
const MessagePtr& doSendLogs();         // "DoSendLogs"

}  // namespace SyslogTimers
