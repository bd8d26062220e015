#include "cloudsim/lib/ServerFrames.h"

#include <cstdint>

namespace cloudsim {

std::string encodeServerFrames(const std::vector<std::string>& payloads, int flags) {
    std::string out;
    for (const std::string& payload : payloads) {
        out += static_cast<char>(flags);
        const uint64_t size = payload.size();
        if (size < 126) {
            out += static_cast<char>(size);
        } else if (size <= 0xffff) {
            out += static_cast<char>(126);
            out += static_cast<char>(size >> 8);
            out += static_cast<char>(size & 0xff);
        } else {
            out += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
        }
        out += payload;
    }
    return out;
}

} // namespace cloudsim
