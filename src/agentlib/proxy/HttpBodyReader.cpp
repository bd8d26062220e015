#include "agentlib/proxy/HttpBodyReader.h"

#include <Poco/Net/NetException.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

#include "agentlib/proxy/NbHttpClientSession.h"

namespace {

// Far beyond any chunk-size line or trailer field a server sends.
constexpr size_t kMaxLineBytes = 8192;
constexpr int kMaxTrailerFields = 100;
constexpr std::streamsize kReadBlock = 65536;

[[noreturn]] void malformed(const std::string& what) { throw Poco::Net::MessageException(what); }

// Below this a body takes a few pages at most.
constexpr size_t kHugePageBodyBytes = 4 * 1024 * 1024;

// A large body lands in fresh pages: many bodies at once fault page by page
// into one address space, which costs far more than the copy (several times
// the throughput on a virtual machine). Huge pages take 512 of those faults
// at a time; the advice is only a hint, and a system without them ignores it.
void adviseHugePages(char* data, size_t bytes) {
    if (bytes < kHugePageBodyBytes) return;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

class BodyReader {
public:
    BodyReader(NonBlockingConnect& source, int64_t maxBytes)
        : m_source(source), m_maxBytes(maxBytes > 0 ? maxBytes : std::numeric_limits<int64_t>::max()) {}

    std::string fixedLength(int64_t length) {
        if (length < 0) malformed("invalid Content-Length");
        checkSize(length);
        m_body.reserve(static_cast<size_t>(length));
        adviseHugePages(m_body.data(), m_body.capacity());
        append(length, "connection closed within the body");
        return std::move(m_body);
    }

    std::string untilClosed() {
        std::string block(static_cast<size_t>(kReadBlock), '\0');
        while (true) {
            const int n = m_source.readSome(block.data(), kReadBlock);
            if (n <= 0) return std::move(m_body);
            checkSize(static_cast<int64_t>(m_body.size()) + n);
            m_body.append(block.data(), static_cast<size_t>(n));
        }
    }

    std::string chunked() {
        while (true) {
            const int64_t size = chunkSize(line("connection closed within a chunk size"));
            if (size == 0) break;
            checkSize(static_cast<int64_t>(m_body.size()) + size);
            append(size, "connection closed within a chunk");
            if (!line("connection closed after a chunk").empty()) malformed("invalid chunk end");
        }
        // Trailer fields are read past and dropped, as the head's would be
        // for a body that is already decoded.
        for (int fields = 0;; ++fields) {
            if (fields > kMaxTrailerFields) malformed("too many trailer fields");
            if (line("connection closed within the trailer").empty()) break;
        }
        return std::move(m_body);
    }

private:
    void checkSize(int64_t size) const {
        if (size > m_maxBytes) throw ResponseTooLarge();
    }

    // The body grows one block at a time: a block is zeroed just before the
    // receive that fills it, while it is still in cache, instead of the whole
    // body being zeroed first and written again from memory.
    void append(int64_t count, const char* endedEarly) {
        int64_t left = count;
        while (left > 0) {
            const size_t start = m_body.size();
            const std::streamsize want = std::min<std::streamsize>(kReadBlock, left);
            m_body.resize(start + static_cast<size_t>(want));
            const int n = m_source.readSome(m_body.data() + start, want);
            if (n <= 0) malformed(endedEarly);
            m_body.resize(start + static_cast<size_t>(n));
            left -= n;
        }
    }

    // One line without its CRLF (a bare LF is accepted as well).
    std::string line(const char* endedEarly) {
        std::string text;
        while (true) {
            const int byte = m_source.readByte();
            if (byte < 0) malformed(endedEarly);
            if (byte == '\n') break;
            if (text.size() >= kMaxLineBytes) malformed("chunk line too long");
            text.push_back(static_cast<char>(byte));
        }
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
    }

    // Hex digits, then optional blanks and a chunk extension.
    static int64_t chunkSize(const std::string& text) {
        int64_t size = 0;
        size_t i = 0;
        for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (i >= 15) malformed("invalid chunk size");
            const char c = text[i];
            const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            size = size * 16 + digit;
        }
        if (i == 0) malformed("invalid chunk size");
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] != ';') malformed("invalid chunk size");
        return size;
    }

    NonBlockingConnect& m_source;
    int64_t m_maxBytes;
    std::string m_body;
};

bool carriesNoBody(const Poco::Net::HTTPResponse& head, bool headRequest) {
    const int status = static_cast<int>(head.getStatus());
    return headRequest || status < 200 || status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT ||
           status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
}

}  // namespace

std::string readResponseBody(NonBlockingConnect& source, const Poco::Net::HTTPResponse& head, bool headRequest,
                             int64_t maxBytes) {
    if (carriesNoBody(head, headRequest)) return std::string();
    BodyReader reader(source, maxBytes);
    if (head.getChunkedTransferEncoding()) return reader.chunked();
    if (head.hasContentLength()) return reader.fixedLength(head.getContentLength64());
    return reader.untilClosed();
}
