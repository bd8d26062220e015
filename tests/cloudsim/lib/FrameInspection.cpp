#include "cloudsim/lib/FrameInspection.h"

namespace cloudsim {

bool decodeV1Frame(const std::string& frame, std::vector<MessagePtr>& out) {
    std::size_t pos = 0;
    while (pos < frame.size()) {
        int64_t used = readV1Frame(out, frame.data() + pos, frame.size() - pos);
        if (used <= 0) {
            return false;
        }
        pos += static_cast<std::size_t>(used);
    }
    return !frame.empty();
}

bool decodeV2Frame(const std::string& frame, std::vector<MessagePtr>& out) {
    return readV2Frames(frame, out);
}

} // namespace cloudsim
