// Frames of the agent-control link: decoded messages must write and read back.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/DebugString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    std::vector<MessagePtr> decoded;
    readV2Frames(std::string_view(reinterpret_cast<const char*>(data), size), decoded);
    if (decoded.empty()) {
        return 0;
    }
    std::deque<agent::v2::RoutedAgentMsg> queue;
    for (const auto& message : decoded) {
        debugString(message->protocol);
        fillRoutedAgentMsg(message, queue.emplace_back());
    }
    std::string frame;
    writeV2Frames(queue, frame);
    std::vector<MessagePtr> again;
    fuzzCheck(readV2Frames(frame, again));
    fuzzCheck(again.size() == decoded.size());
    return 0;
}
