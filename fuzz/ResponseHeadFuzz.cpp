// A device's response heads as they come off the connection (interim heads,
// then the final one), and a proxy's answer to CONNECT gathered the way the
// tunnel reads it: in blocks of the input's choosing, the end of its head
// looked for from a little before each new block. Both ways of finding the
// end of a head must agree, and no status below 100 passes.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/proxy/ResponseHead.h"

namespace {

void checkFinal(const std::string& bytes) {
    size_t at = 0;
    const auto readByte = [&] { return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : -1; };
    Poco::Net::HTTPResponse response;
    try {
        readFinalResponseHead(readByte, response);
    } catch (const Poco::Exception&) {
        return;
    }
    const int status = static_cast<int>(response.getStatus());
    fuzzCheck(status >= 200 || status == 101);
    fuzzCheck(status <= 999);
}

void checkTunnel(const std::string& bytes, size_t block) {
    // As the tunnel gathers its answer.
    std::string answer;
    size_t end = std::string::npos;
    for (size_t at = 0; at < bytes.size() && end == std::string::npos;) {
        const size_t before = answer.size();
        const size_t n = std::min(block, bytes.size() - at);
        answer.append(bytes, at, n);
        at += n;
        end = responseHeadEnd(answer, before >= 3 ? before - 3 : 0);
        if (answer.size() > kMaxResponseHeadBytes) return;
    }
    // The same end as the byte-by-byte reader finds, unless the bytes open
    // with an empty line (which only the byte reader skips).
    if (!bytes.empty() && bytes[0] != '\r' && bytes[0] != '\n') {
        size_t at = 0;
        std::string head;
        try {
            head = readResponseHead([&] { return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : -1; });
            fuzzCheck(end == head.size());
        } catch (const Poco::Exception&) {
            fuzzCheck(end == std::string::npos);
        }
    }
    if (end == std::string::npos) return;
    answer.resize(end);
    try {
        const Poco::Net::HTTPResponse granted = parseTunnelAnswer(answer);
        fuzzCheck(static_cast<int>(granted.getStatus()) >= 100);
    } catch (const Poco::Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    if (size < 1) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        checkTunnel(bytes, 1 + (data[0] >> 1));
    } else {
        checkFinal(bytes);
    }
    return 0;
}
