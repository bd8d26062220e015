#include "agentlib/cloud/WebSocketTrace.h"

#include <map>
#include <string>

#include "agentlib/core/Config.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/schemas/DebugString.h"

void logWebSocketTrace(char direction, size_t frameSize, const std::vector<MessagePtr>& messages) {
    const int32_t level = getConfigIntOr("debug.websocket-trace", 0);
    if (level < 1) return;
    const std::string dir(1, direction);
    size_t total = 0;
    std::map<int, size_t> byKind;
    for (const MessagePtr& message : messages) {
        const size_t size = message->protocol.ByteSizeLong();
        total += size;
        byKind[static_cast<int>(message->v1().msg_case())] += size;
        if (level >= 2) {
            logWsTrace(" " + dir + " " + std::to_string(size) + " " + shortDebugString(message->protocol, -1));
        }
    }
    std::string summary = dir + " " + std::to_string(frameSize) + " " + std::to_string(total);
    for (const auto& [kind, bytes] : byKind) summary += " " + std::to_string(kind) + ":" + std::to_string(bytes);
    logWsTrace(summary);
}
