// A host's SMB1 answers: the first byte splits the input into a Negotiate
// response and a Session Setup AndX response, read as the probe reads them;
// then the requests built from what was read.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "agentlib/core/PacketReader.h"
#include "agentlib/scan/SmbDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    if (size < 1) return 0;
    size_t split = size > 1 ? data[0] % size : 0;
    const uint8_t* negotiate = data + 1;
    size_t negotiateSize = split > 0 ? split - 1 : 0;
    const uint8_t* setup = data + 1 + negotiateSize;
    size_t setupSize = size - 1 - negotiateSize;
    SmbDiscovery state;
    try {
        state.parseNegotiateResponse(negotiate, negotiateSize);
    } catch (const PacketReader::Exception&) {
        // The probe ends here with its failure result.
    }
    state.parseSessionSetupResponse(setup, setupSize);
    fuzzCheck(state.nativeOs().size() < setupSize + 1);
    // The requests have fixed sizes whatever was read.
    fuzzCheck(state.sessionSetupRequest().size() == 84);
    fuzzCheck(state.logoffRequest().size() == 39);
    return 0;
}
