// The sFlow decoder over one datagram, both passes as the collector makes
// them: the header pass sizes the record array, the full pass fills it.
// Reports go to a discarded stream, so their text paths run too.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <vector>

#include "FuzzSupport.h"
#include "agentlib/flow/SFlowDecoder.h"

namespace {

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    static NullBuffer buffer;
    static std::ostream discard(&buffer);
    if (size > 65535) return 0;  // no UDP datagram is longer
    SFlowSampleContext context{};
    context.datagram = data;
    context.length = static_cast<uint32_t>(size);
    context.sourceAddressType = 1;
    context.errors = &discard;
    SFlowDecoder decoder;
    const uint32_t n = decoder.decode(context, nullptr);
    fuzzCheck(n <= size / 8);
    if (n == 0) return 0;
    std::vector<NetFlowV5Record> records(n);
    const uint32_t m = decoder.decode(context, records.data());
    fuzzCheck(m == 0 || m == n);
    for (const NetFlowV5Record& r : records) fuzzCheck(r.version() == 0 || r.version() == 5);
    return 0;
}
