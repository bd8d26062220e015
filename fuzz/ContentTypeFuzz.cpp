// A device's Content-Type value into the response entity's media type and
// parameters: either it is split, or refused as a bad response.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/proxy/ContentTypeParser.h"
#include "agentlib/proxy/HttpWorkerBase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    const std::string value(reinterpret_cast<const char*>(data), size);
    HttpContentType type;
    try {
        parseHttpContentType(value, type);
        // Nothing is made up: every part comes from the value.
        fuzzCheck(type.main_type().size() + type.sub_type().size() <= value.size());
        for (const StringStringPair& parameter : type.parameters()) {
            fuzzCheck(parameter.key().size() + parameter.value().size() < value.size());
        }
    } catch (const HttpWorkerBase::BadResponse& bad) {
        fuzzCheck(bad.field == "content-type" && bad.value == value);
    }
    return 0;
}
