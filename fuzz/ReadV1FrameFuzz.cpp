// Frames of the cloud link: every decoded record must write and read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/DebugString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    std::vector<MessagePtr> decoded;
    size_t pos = 0;
    while (pos < size) {
        int64_t taken = readV1Frame(decoded, data + pos, size - pos);
        if (taken <= 0) {
            break;
        }
        fuzzCheck(static_cast<size_t>(taken) <= size - pos);
        pos += static_cast<size_t>(taken);
    }
    if (decoded.empty()) {
        return 0;
    }
    for (const auto& message : decoded) {
        shortDebugString(message->protocol, 120);
    }
    std::string frame;
    writeV1Frame(decoded.front(), std::vector<MessagePtr>(decoded.begin() + 1, decoded.end()), frame);
    std::vector<MessagePtr> again;
    fuzzCheck(readV1Frame(again, frame.data(), frame.size()) == static_cast<int64_t>(frame.size()));
    fuzzCheck(again.size() == decoded.size());
    return 0;
}
