// Frames from a WebSocket server: whatever the bytes, the reader hands out
// only whole messages within the buffer, and refuses or ends otherwise; the
// bytes arriving in pieces give the same as all of them at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/net/WebSocketFrameReader.h"

namespace {

using Kind = WebSocketFrameReader::Kind;

struct Step {
    Kind kind;
    int flags;
    std::string payload;
};

constexpr int kMaxFrames = 10000;

std::vector<Step> fromPieces(const uint8_t* data, size_t size, size_t capacity, size_t piece) {
    WebSocketFrameReader reader;
    std::vector<char> buffer(capacity);
    std::vector<Step> steps;
    std::string inbox;
    size_t fed = 0;
    while (static_cast<int>(steps.size()) < kMaxFrames) {
        const bool ready = reader.frameReady(inbox.data(), inbox.size(), capacity);
        const WebSocketFrameReader::Result result =
            reader.nextFrame(inbox.data(), inbox.size(), buffer.data(), buffer.size());
        fuzzCheck(ready == (result.kind != Kind::NoFrameYet));
        fuzzCheck(result.consumed <= inbox.size());
        inbox.erase(0, result.consumed);
        if (result.kind == Kind::NoFrameYet) {
            if (fed == size) {
                steps.push_back(Step{Kind::End, 0, {}});
                break;
            }
            const size_t more = std::min(piece, size - fed);
            inbox.append(reinterpret_cast<const char*>(data + fed), more);
            fed += more;
            continue;
        }
        steps.push_back(Step{result.kind, result.flags, std::string(buffer.data(), result.length)});
        if (result.kind == Kind::Refused) {
            fuzzCheck(result.closeCode == WebSocketFrameReader::kProtocolError ||
                      result.closeCode == WebSocketFrameReader::kMessageTooBig);
            fuzzCheck(!result.reason.empty());
            break;
        }
        fuzzCheck(result.length <= capacity);
        fuzzCheck((result.flags & 0x70) == 0);
        if (result.kind == Kind::Message) fuzzCheck((result.flags & 0x80) != 0);
        fuzzCheck(reader.pendingBytes() <= capacity);
    }
    return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the buffer size, so that the size cap is met; the
    // second how many bytes arrive at a time.
    const size_t capacity = 1 + static_cast<size_t>(data[0]) * 64;
    const size_t piece = 1 + static_cast<size_t>(data[1]);
    const std::vector<Step> whole = fromPieces(data + 2, size - 2, capacity, size);
    const std::vector<Step> cut = fromPieces(data + 2, size - 2, capacity, piece);
    // Either stops after kMaxFrames without an end; compare what both have.
    const size_t common = std::min(whole.size(), cut.size());
    for (size_t i = 0; i < common; ++i) {
        fuzzCheck(whole[i].kind == cut[i].kind);
        if (whole[i].kind == Kind::Message || whole[i].kind == Kind::Control) {
            fuzzCheck(whole[i].flags == cut[i].flags);
            fuzzCheck(whole[i].payload == cut[i].payload);
        }
    }
    return 0;
}
