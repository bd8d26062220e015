// A device's response after its head: the head (up to its empty line) read
// by the library's parser, then the body reader over the rest, with small
// limits so that one input cannot use up the fuzzer's memory.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/proxy/HttpBodyReader.h"
#include "agentlib/proxy/NbHttpClientSession.h"

namespace {

constexpr int64_t kMaxBytes = 1 << 20;
constexpr int64_t kMaxTotalBytes = 3 << 19;

class BytesSource : public NonBlockingConnect {
public:
    BytesSource(const uint8_t* data, size_t size, size_t step) : m_data(data), m_size(size), m_step(step) {}
    void startConnect() override {}
    int finishConnect(bool) override { return 0; }
    int readSome(char* buffer, std::streamsize length) override {
        // Handed over in pieces of the input's choosing, as a network would.
        const size_t n = std::min({static_cast<size_t>(length), m_size - m_at, m_step});
        std::memcpy(buffer, m_data + m_at, n);
        m_at += n;
        return static_cast<int>(n);
    }
    int readByte() override {
        char byte = 0;
        return readSome(&byte, 1) == 1 ? static_cast<unsigned char>(byte) : -1;
    }
    bool usableWhileIdle() override { return m_at == m_size; }
    bool connectsFirst() override { return false; }
    bool headArrived() override { return true; }
    void markWaits(bool) override {}

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_step;
    size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    if (size < 2) return 0;
    const size_t step = 1 + data[0];
    const bool headRequest = (data[1] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    end += 4;
    Poco::Net::HTTPResponse head;
    try {
        std::istringstream stream(text.substr(0, end));
        head.read(stream);
    } catch (const Poco::Exception&) {
        return 0;
    }
    BytesSource source(data + 2 + end, size - 2 - end, step);
    try {
        const std::string body = readResponseBody(source, head, headRequest, kMaxBytes, kMaxTotalBytes);
        fuzzCheck(static_cast<int64_t>(body.size()) <= kMaxBytes);
    } catch (const Poco::Exception&) {
    } catch (const ResponseTooLarge&) {
    }
    fuzzCheck(responseBytesInFlight() == 0);
    return 0;
}
