#include "agentlib/core/InetChecksum.h"

#include <cstdint>
#include <cstring>

int inetChecksum(const void* buffer, int length) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // 64 bits so buffers past 128 KiB cannot overflow before the fold.
    uint64_t sum = 0;
    int i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, bytes + i, 2);
        sum += word;
    }
    if (i < length) {
        uint16_t word = 0;
        std::memcpy(&word, bytes + i, 1);
        sum += word;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<int>(~sum & 0xffff);
}
