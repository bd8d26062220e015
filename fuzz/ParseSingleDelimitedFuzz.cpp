// Messages of the health and authentication links.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "agent/v1/health.pb.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/DebugString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    HealthMsg message;
    if (!parseSingleDelimited(std::string_view(reinterpret_cast<const char*>(data), size), message)) {
        return 0;
    }
    shortDebugString(message, 80);
    std::string bytes;
    serializeDelimited(message, bytes);
    HealthMsg again;
    fuzzCheck(parseSingleDelimited(bytes, again));
    return 0;
}
