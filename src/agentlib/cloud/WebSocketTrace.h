#pragma once
// The optional per-frame trace of the cloud link, on the "wstrace" channel,
// switched by "debug.websocket-trace" (read at each call): 1 writes one
// summary line per frame, 2 also one line per message. Message texts go
// through the shared printer, which masks secrets.

#include <cstddef>
#include <vector>

#include "agentlib/actor/Message.h"

// direction '<': a frame to the cloud; '>': a block from the cloud.
void logWebSocketTrace(char direction, size_t frameSize, const std::vector<MessagePtr>& messages);
