#include "agentlib/runtime_services/NamedTimers.h"

// Each made on first use and never destroyed: ticks may still sit in the
// timer while the process exits.
#define NAMED_TIMER(function, name)                                                   \
    const MessagePtr& function() {                                                    \
        static const auto* instance = new MessagePtr(std::make_shared<SingletonMessage>(name)); \
        return *instance;                                                             \
    }

namespace NamedTimers {

NAMED_TIMER(systemMetrics, "SystemMetrics")
NAMED_TIMER(validateHeap, "ValidateHeap")
NAMED_TIMER(refreshScanTokens, "RefreshScanTokens")
NAMED_TIMER(doWait, "DoWait")
NAMED_TIMER(doRefresh, "DoRefresh")
NAMED_TIMER(refill, "Refill")
NAMED_TIMER(udpServiceCheckPorts, "UdpServiceCheckPorts")
NAMED_TIMER(doTimeoutLogging, "DoTimeoutLogging")
NAMED_TIMER(createNextSession, "CreateNextSession")
NAMED_TIMER(udpManagerCheckPorts, "UdpManagerCheckPorts")
NAMED_TIMER(dumpListenerState, "DumpListenerState")
NAMED_TIMER(baseWebSocketPing, "DoPing")
NAMED_TIMER(checkDisabled, "CheckDisabled")

}  // namespace NamedTimers
