#include "agentlib/syslog/SyslogTimers.h"

// Never destroyed: a tick may still sit in the timer's queue while the
// process exits.
#define SYSLOG_TICK(function, name)                                                       \
    const MessagePtr& function() {                                                        \
        static const auto* instance = new MessagePtr(std::make_shared<SingletonMessage>(name)); \
        return *instance;                                                                 \
    }

namespace SyslogTimers {

SYSLOG_TICK(refreshConfig, "RefreshConfig")
SYSLOG_TICK(deviceStatsTimer, "DeviceStatsTimer")
SYSLOG_TICK(unknownDeviceTimer, "UnknownDeviceTimer")
SYSLOG_TICK(checkPortConfig, "CheckPortConfig")
SYSLOG_TICK(logStateTimer, "LogStateTimer")
SYSLOG_TICK(connectWebsocket, "ConnectWebsocket")
SYSLOG_TICK(connectionTimeout, "ConnectionTimeout")
SYSLOG_TICK(doSendLogs, "DoSendLogs")

}  // namespace SyslogTimers
