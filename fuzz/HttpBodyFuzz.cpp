// A device's response after its head: the head (up to its empty line) read
// by the library's parser, then the body reader over the rest, with small
// limits so that one input cannot use up the fuzzer's memory. A body the
// reader gives back must be what a plain reference reading gives: its own
// chunk decoder and zlib itself for the gzip and deflate codings, so that a
// coding that does not decode is never passed on as some other body.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <zlib.h>

#include <optional>
#include <vector>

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

// The chunked framing read plainly: size lines (hex digits, blanks, an
// extension), chunks each followed by an empty line, trailer lines up to an
// empty one. Nothing on a framing error.
std::optional<std::string> referenceChunked(const std::string& bytes) {
    size_t at = 0;
    const auto line = [&]() -> std::optional<std::string> {
        const size_t end = bytes.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        std::string text = bytes.substr(at, end - at);
        at = end + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
    };
    std::string body;
    while (true) {
        const auto sizeLine = line();
        if (!sizeLine) return std::nullopt;
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < sizeLine->size() && std::isxdigit(static_cast<unsigned char>((*sizeLine)[digits]))) {
            if (digits >= 15) return std::nullopt;
            size = size * 16 + static_cast<uint64_t>(std::stoi(sizeLine->substr(digits, 1), nullptr, 16));
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        if (size == 0) break;
        if (bytes.size() - at < size) return std::nullopt;
        body.append(bytes, at, size);
        at += size;
        const auto end = line();
        if (!end || !end->empty()) return std::nullopt;
    }
    while (true) {
        const auto trailer = line();
        if (!trailer) return std::nullopt;
        if (trailer->empty()) return body;
    }
}

// zlib's own reading of a gzip (members one after the other) or zlib stream.
std::optional<std::string> referenceInflate(const std::string& coded, bool gzip) {
    z_stream stream{};
    if (inflateInit2(&stream, gzip ? 31 : 15) != Z_OK) return std::nullopt;
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    stream.avail_in = static_cast<uInt>(coded.size());
    std::optional<std::string> result;
    char block[16384];
    while (out.size() <= static_cast<size_t>(kMaxBytes)) {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof block;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        out.append(block, sizeof block - stream.avail_out);
        if (rc == Z_STREAM_END) {
            if (stream.avail_in == 0) {
                result = out;
                break;
            }
            if (!gzip || inflateReset(&stream) != Z_OK) break;
            continue;
        }
        if (rc != Z_OK) break;
    }
    inflateEnd(&stream);
    return result;
}

// What the body of `head` over `rest` is, read plainly; nothing when the
// framing or a coding fails.
std::optional<std::string> referenceBody(const Poco::Net::HTTPResponse& head, bool headRequest, const std::string& rest) {
    const int status = static_cast<int>(head.getStatus());
    if (headRequest || status < 200 || status == 204 || status == 304) return std::string();
    std::vector<std::string> codings;
    for (const auto& [name, value] : head) {
        if (Poco::icompare(name, "Transfer-Encoding") != 0) continue;
        Poco::StringTokenizer parts(value, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        for (const std::string& part : parts) {
            const std::string coding = Poco::toLower(Poco::trim(part.substr(0, part.find(';'))));
            if (coding != "identity") codings.push_back(coding);
        }
    }
    if (codings.empty()) {
        if (!head.hasContentLength()) return rest;
        const auto length = static_cast<uint64_t>(head.getContentLength64());
        if (rest.size() < length) return std::nullopt;
        return rest.substr(0, length);
    }
    std::optional<std::string> body;
    if (codings.back() == "chunked") {
        codings.pop_back();
        body = referenceChunked(rest);
    } else {
        body = rest;
    }
    for (auto coding = codings.rbegin(); coding != codings.rend() && body; ++coding) {
        if (*coding != "gzip" && *coding != "x-gzip" && *coding != "deflate") return std::nullopt;
        body = referenceInflate(*body, *coding != "deflate");
    }
    return body;
}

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
        const std::string rest(reinterpret_cast<const char*>(data + 2 + end), size - 2 - end);
        const std::optional<std::string> reference = referenceBody(head, headRequest, rest);
        fuzzCheck(reference.has_value() && *reference == body);
    } catch (const Poco::Exception&) {
    } catch (const ResponseTooLarge&) {
    }
    fuzzCheck(responseBytesInFlight() == 0);
    return 0;
}
