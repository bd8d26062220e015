// A redirection chain as a cloud endpoint (or whoever answers in its place)
// may send it: Location texts, relative or absolute, one after the other
// from a secure start. The chain never leaves TLS, never takes a scheme the
// client cannot speak, and ends at the configured count.
#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/net/WebSocketRedirects.h"

namespace {

bool secure(const Poco::URI& uri) {
    return Poco::icompare(uri.getScheme(), "https") == 0 || Poco::icompare(uri.getScheme(), "wss") == 0;
}

bool plain(const Poco::URI& uri) {
    return Poco::icompare(uri.getScheme(), "http") == 0 || Poco::icompare(uri.getScheme(), "ws") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    if (size < 1) return 0;
    const uint32_t limit = data[0] % 8;
    const bool startSecure = (data[0] & 0x80) == 0;
    WebSocketRedirects redirects(limit);
    Poco::URI current(startSecure ? "wss://cloud.example:443/agent/v1?x=1" : "ws://cloud.example/agent");
    // Location texts separated by newlines.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string location = text.substr(start, end - start);
        start = end + 1;
        try {
            redirects.checkLimit(current.toString());
        } catch (const Poco::TooManyURIRedirectsException&) {
            fuzzCheck(redirects.count() > limit);
            break;
        }
        fuzzCheck(redirects.count() <= limit);
        const uint32_t before = redirects.count();
        try {
            Poco::URI next = redirects.follow(current, location);
            fuzzCheck(secure(next) || plain(next));
            // Once secure, always secure.
            fuzzCheck(!secure(current) || secure(next));
            current = next;
        } catch (const Poco::Exception&) {
            // A refused or malformed Location ends the chain.
            fuzzCheck(redirects.count() == before + 1);
            break;
        }
        fuzzCheck(redirects.count() == before + 1);
    }
    fuzzCheck(!startSecure || secure(current));
    return 0;
}
