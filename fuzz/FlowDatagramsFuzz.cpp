// The flow reader over a sequence of datagrams from one exporter: each is
// sniffed as the collector does, and NetFlow/IPFIX ones go through one
// parser, so templates learned from one datagram serve the next.
// Input: datagrams, each behind a 2-byte big-endian length (cut at the end).

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "agentlib/core/Log.h"
#include "agentlib/flow/DatagramKind.h"
#include "agentlib/flow/NetflowParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    // Every debug line is built, so its text paths are covered too.
    setLogLevel(8);
    NetflowParser parser;
    TemplateLimits limits;
    limits.maxTemplates = 16;
    parser.setLimits(limits);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = (size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t* datagram = data + at;
        at += length;
        const DatagramKind kind = sniffDatagram(datagram, length);
        if (kind == DatagramKind::Sflow || kind == DatagramKind::Unknown) continue;
        try {
            parser.parse(datagram, length);
            fuzzCheck(parser.version() == 5 || parser.version() == 9 || parser.version() == 10);
        } catch (const PacketReader::Exception&) {
            fuzzCheck(parser.version() == 0 && parser.flowCount() == 0);
        }
        fuzzCheck(parser.templateCount() <= limits.maxTemplates);
        fuzzCheck(parser.heldBytes() <= limits.maxBytes);
    }
    return 0;
}
