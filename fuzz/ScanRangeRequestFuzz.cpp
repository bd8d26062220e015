// A cloud scanning request as it arrives (a v1 NmapMsg): its scan's range is
// built, walked for a bounded number of hosts and asked about addresses.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "agent/v1/nmap.pb.h"
#include "agentlib/scan/ScanRange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    NmapMsg message;
    // The scanning actors never test required fields: an unset one reads as its default.
    if (!message.ParsePartialFromArray(data, static_cast<int>(size)) || !message.has_scan()) return 0;
    try {
        ScanRange range(message.scan());
        fuzzCheck(range.blockSize() >= 1 && range.blockSize() <= (uint64_t{1} << 32));
        uint64_t walked = 0;
        uint32_t previous = 0;
        for (uint32_t host : range) {
            fuzzCheck(range.contains(host));
            fuzzCheck(walked == 0 || host > previous);
            previous = host;
            if (++walked >= 4096) break;
        }
        fuzzCheck(walked <= range.blockSize());
    } catch (const ScanRange::Exception&) {
        // Answered with scan_failed.
    }
    return 0;
}
