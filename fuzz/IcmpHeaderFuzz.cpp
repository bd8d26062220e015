// A datagram the ICMP socket hands over, with or without its IPv4 header:
// its type, code, identifier and sequence are read and logged.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "agentlib/scan/IcmpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    for (bool withIpHeader : {false, true}) {
        const IcmpHeader header = parseIcmpHeader(data, size, withIpHeader);
        if (header.type == -1) {
            fuzzCheck(header.code == -1 && header.identifier == -1 && header.sequence == -1);
            continue;
        }
        fuzzCheck(header.type >= 0 && header.type <= 255 && header.code >= 0 && header.code <= 255);
        fuzzCheck(header.identifier >= 0 && header.identifier <= 65535);
        fuzzCheck(header.sequence >= 0 && header.sequence <= 65535);
        fuzzCheck(!icmpLogLine("receive", "192.0.2.1", header.type, header.code).empty());
    }
    return 0;
}
