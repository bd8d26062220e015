// Frames from a WebSocket server: whatever the bytes, the reader hands out
// only whole messages within the buffer, and refuses or ends otherwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/net/WebSocketFrameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the buffer size, so that the size cap is met.
    const size_t capacity = 1 + static_cast<size_t>(data[0]) * 64;
    size_t pos = 1;
    const WebSocketFrameReader::Source source = [&](char* into, size_t wanted) {
        const size_t taken = std::min(wanted, size - pos);
        if (taken > 0) std::memcpy(into, data + pos, taken);
        pos += taken;
        return taken;
    };
    WebSocketFrameReader reader;
    std::vector<char> buffer(capacity);
    for (int frames = 0; frames < 10000; ++frames) {
        const WebSocketFrameReader::Result result = reader.next(source, buffer.data(), buffer.size());
        if (result.kind == WebSocketFrameReader::Kind::End) break;
        if (result.kind == WebSocketFrameReader::Kind::Refused) {
            fuzzCheck(result.closeCode == WebSocketFrameReader::kProtocolError ||
                      result.closeCode == WebSocketFrameReader::kMessageTooBig);
            fuzzCheck(!result.reason.empty());
            break;
        }
        fuzzCheck(result.length <= capacity);
        fuzzCheck((result.flags & 0x70) == 0);
        if (result.kind == WebSocketFrameReader::Kind::Message) fuzzCheck((result.flags & 0x80) != 0);
        fuzzCheck(reader.pendingBytes() <= capacity);
    }
    return 0;
}
