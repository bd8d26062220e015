#include "agentlib/proxy/HttpBodyReader.h"

#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>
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

std::atomic<int64_t> g_bytesInFlight{0};

// This body's share of what all bodies being read may hold together.
class BodyBudget {
public:
    explicit BodyBudget(int64_t maxTotalBytes)
        : m_maxTotal(maxTotalBytes > 0 ? maxTotalBytes : std::numeric_limits<int64_t>::max()) {}
    ~BodyBudget() { g_bytesInFlight.fetch_sub(m_reserved); }
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Grows this body's share to `bytes`; throws when the sum would pass the bound.
    void reserve(int64_t bytes) {
        if (bytes <= m_reserved) return;
        const int64_t more = bytes - m_reserved;
        const int64_t total = g_bytesInFlight.fetch_add(more) + more;
        if (total > m_maxTotal) {
            g_bytesInFlight.fetch_sub(more);
            throw ResponseTooLarge("responses being read exceed HttpService.max-response-bytes-total (" +
                                   std::to_string(m_maxTotal) + " bytes)");
        }
        m_reserved = bytes;
    }

private:
    int64_t m_maxTotal;
    int64_t m_reserved = 0;
};

// One zlib inflate stream: gzip (with its header and trailer) or zlib.
struct ZlibInflater {
    explicit ZlibInflater(bool gzip) {
        if (inflateInit2(&stream, gzip ? 15 + 16 : 15) != Z_OK) throw std::bad_alloc();
    }
    ~ZlibInflater() { inflateEnd(&stream); }
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;
    z_stream stream{};
};

class BodyReader {
public:
    BodyReader(NonBlockingConnect& source, int64_t maxBytes, int64_t maxTotalBytes)
        : m_source(source),
          m_maxBytes(maxBytes > 0 ? maxBytes : std::numeric_limits<int64_t>::max()),
          m_budget(std::make_shared<BodyBudget>(maxTotalBytes)) {}

    std::string fixedLength(int64_t length) {
        if (length < 0) malformed("invalid Content-Length");
        checkSize(length);
        // The whole body already staged: taken as it lies, not copied.
        if (m_source.takeStagedRest(static_cast<size_t>(length), m_body)) return std::move(m_body);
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

    // This body's share of the bound, to be kept past the read.
    std::shared_ptr<const void> share() const { return m_budget; }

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

    // The transfer-coded `coded` decoded (gzip or zlib), within the limits.
    // Decoding that fails, or input that ends before the coding's own end
    // (gzip's length and checksum trailer, zlib's checksum), is an error
    // naming the coding: a device's broken body is never passed on as an
    // empty or shortened one.
    std::string inflated(const std::string& coded, const std::string& coding) {
        const bool gzip = coding != "deflate";
        ZlibInflater inflater(gzip);
        z_stream& stream = inflater.stream;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
        stream.avail_in = static_cast<uInt>(coded.size());
        std::string out;
        std::string block(static_cast<size_t>(kReadBlock), '\0');
        while (true) {
            stream.next_out = reinterpret_cast<Bytef*>(block.data());
            stream.avail_out = static_cast<uInt>(block.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            const auto n = static_cast<int64_t>(block.size() - stream.avail_out);
            if (n > 0) {
                // Counted on top of the coded body, which is still held.
                checkSize(static_cast<int64_t>(out.size()) + n);
                m_budget->reserve(static_cast<int64_t>(coded.size() + out.size()) + n);
                out.append(block.data(), static_cast<size_t>(n));
            }
            if (result == Z_STREAM_END) {
                if (stream.avail_in == 0) return out;
                // gzip allows members one after the other; zlib has one stream.
                if (!gzip) malformed("invalid " + coding + " transfer coding: data after its end");
                inflateReset(&stream);
                continue;
            }
            if (result == Z_BUF_ERROR || (result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0)) {
                malformed(coding + " transfer coding cut short");
            }
            if (result != Z_OK) {
                malformed("invalid " + coding + " transfer coding: " + (stream.msg ? stream.msg : zError(result)));
            }
        }
    }

private:
    void checkSize(int64_t size) {
        if (size > m_maxBytes) throw ResponseTooLarge();
        m_budget->reserve(size);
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
    std::shared_ptr<BodyBudget> m_budget;
    std::string m_body;
};

// The codings of every Transfer-Encoding field, in order, lower case.
std::vector<std::string> transferCodings(const Poco::Net::HTTPResponse& head) {
    std::vector<std::string> codings;
    for (const auto& [name, value] : head) {
        if (Poco::icompare(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING) != 0) continue;
        Poco::StringTokenizer parts(value, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        for (const std::string& part : parts) {
            // Parameters of a coding (";q=…") do not change its framing.
            codings.push_back(Poco::toLower(Poco::trim(part.substr(0, part.find(';')))));
        }
    }
    return codings;
}

bool carriesNoBody(const Poco::Net::HTTPResponse& head, bool headRequest) {
    const int status = static_cast<int>(head.getStatus());
    return headRequest || status < 200 || status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT ||
           status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
}

std::string readFramedBody(BodyReader& reader, const Poco::Net::HTTPResponse& head);

}  // namespace

int64_t responseBytesInFlight() { return g_bytesInFlight.load(); }

std::string readResponseBody(NonBlockingConnect& source, const Poco::Net::HTTPResponse& head, bool headRequest,
                             int64_t maxBytes, int64_t maxTotalBytes, ResponseBodyShare* keepShare) {
    if (carriesNoBody(head, headRequest)) return std::string();
    BodyReader reader(source, maxBytes, maxTotalBytes);
    std::string body = readFramedBody(reader, head);
    if (keepShare) *keepShare = reader.share();
    return body;
}

namespace {

std::string readFramedBody(BodyReader& reader, const Poco::Net::HTTPResponse& head) {
    std::vector<std::string> codings = transferCodings(head);
    codings.erase(std::remove(codings.begin(), codings.end(), "identity"), codings.end());
    if (codings.empty()) {
        if (head.hasContentLength()) return reader.fixedLength(head.getContentLength64());
        return reader.untilClosed();
    }
    // A transfer coding frames the body: chunked, when it comes last, or
    // else the end of the connection; Content-Length does not count then.
    const bool chunked = codings.back() == "chunked";
    if (chunked) codings.pop_back();
    for (const std::string& coding : codings) {
        if (coding == "chunked") malformed("chunked transfer coding not last");
        if (coding != "gzip" && coding != "x-gzip" && coding != "deflate") {
            malformed("unsupported transfer coding " + coding);
        }
    }
    std::string body = chunked ? reader.chunked() : reader.untilClosed();
    // Applied in order by the device, so undone last to first.
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
        body = reader.inflated(body, *coding);
    }
    return body;
}

}  // namespace
