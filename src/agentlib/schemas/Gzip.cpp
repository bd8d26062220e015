#include "agentlib/schemas/Gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "agentlib/schemas/ScratchBuffer.h"
#include "agentlib/schemas/SerializationException.h"

namespace {

constexpr int kGzipWindowBits = 15 + 16; // 15-bit window, gzip wrapper
constexpr int kAutoWindowBits = 15 + 32; // 15-bit window, gzip or zlib wrapper
constexpr int kMemLevel = 8;
// zlib counts in 32-bit units; feed it in pieces below that.
constexpr size_t kMaxChunk = 1u << 30;

// A reset keeps the buffer pointers of the previous call, which may have
// ended early; they must never be read again.
void forgetBuffers(z_stream& stream) {
    stream.next_in = nullptr;
    stream.avail_in = 0;
    stream.next_out = nullptr;
    stream.avail_out = 0;
}

class InflateState {
public:
    InflateState() {
        std::memset(&m_stream, 0, sizeof(m_stream));
        m_ready = inflateInit2(&m_stream, kAutoWindowBits) == Z_OK;
    }
    ~InflateState() {
        if (m_ready) {
            inflateEnd(&m_stream);
        }
    }
    InflateState(const InflateState&) = delete;
    InflateState& operator=(const InflateState&) = delete;

    z_stream* reset() {
        if (!m_ready || inflateReset(&m_stream) != Z_OK) {
            return nullptr;
        }
        forgetBuffers(m_stream);
        return &m_stream;
    }

private:
    z_stream m_stream;
    bool m_ready = false;
};

std::string zlibError(const z_stream& stream, int code) {
    if (stream.msg != nullptr) {
        return stream.msg;
    }
    return "zlib error " + std::to_string(code);
}

// A first guess of the content size: the size a single gzip member's trailer
// states (it may lie; deflate cannot expand more than about 1032 to 1, so a
// claim beyond that is ignored), else four times the input.
size_t expectedSize(std::string_view data) {
    constexpr size_t kMaxDeflateRatio = 1032;
    size_t guess = data.size() * 4;
    if (data.size() >= 18 && static_cast<uint8_t>(data[0]) == 0x1F && static_cast<uint8_t>(data[1]) == 0x8B) {
        const auto* trailer = reinterpret_cast<const uint8_t*>(data.data() + data.size() - 4);
        const size_t stated = uint32_t{trailer[0]} | (uint32_t{trailer[1]} << 8) | (uint32_t{trailer[2]} << 16) |
                              (uint32_t{trailer[3]} << 24);
        if (stated <= data.size() * kMaxDeflateRatio) {
            guess = stated + 1; // one more: the end of the stream is seen without a second pass
        }
    }
    return guess;
}

} // namespace

class DeflateState {
public:
    DeflateState() {
        std::memset(&m_stream, 0, sizeof(m_stream));
        m_ready = deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                               Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~DeflateState() {
        if (m_ready) {
            deflateEnd(&m_stream);
        }
    }
    DeflateState(const DeflateState&) = delete;
    DeflateState& operator=(const DeflateState&) = delete;

    z_stream* reset() {
        if (!m_ready || deflateReset(&m_stream) != Z_OK) {
            throw SerializationException("Failed to initialise gzip stream");
        }
        forgetBuffers(m_stream);
        return &m_stream;
    }
    z_stream* stream() { return &m_stream; }

private:
    z_stream m_stream;
    bool m_ready = false;
};

// Runs deflate over `input` with `flush`, appending its output to `out`
// through `buffer` of `room` bytes; true once the member ended.
static bool deflateInto(z_stream* stream, std::string_view input, int flush, char* buffer, size_t room,
                        std::string& out) {
    const char* next = input.data();
    size_t remaining = input.size();
    for (;;) {
        if (stream->avail_in == 0 && remaining > 0) {
            size_t chunk = std::min(remaining, kMaxChunk);
            stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
            stream->avail_in = static_cast<uInt>(chunk);
            next += chunk;
            remaining -= chunk;
        }
        stream->next_out = reinterpret_cast<Bytef*>(buffer);
        stream->avail_out = static_cast<uInt>(room);
        const int rc = deflate(stream, remaining == 0 ? flush : Z_NO_FLUSH);
        out.append(buffer, room - stream->avail_out);
        if (rc == Z_STREAM_END) {
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw SerializationException("Failed to close gzip stream! " + zlibError(*stream, rc));
        }
        // Without Z_FINISH deflate is done once it leaves room in the output.
        if (flush == Z_NO_FLUSH && remaining == 0 && stream->avail_in == 0 && stream->avail_out != 0) {
            return false;
        }
    }
}

GzipWriter::GzipWriter() : m_state(std::make_unique<DeflateState>()) {}

GzipWriter::~GzipWriter() = default;

void GzipWriter::reset() {
    m_state->reset();
    m_started = true;
}

void GzipWriter::write(std::string_view piece, std::string& out) {
    if (!m_started) reset();
    char buffer[16 * 1024];
    deflateInto(m_state->stream(), piece, Z_NO_FLUSH, buffer, sizeof(buffer), out);
}

void GzipWriter::finish(std::string& out) {
    if (!m_started) reset();
    char buffer[16 * 1024];
    deflateInto(m_state->stream(), {}, Z_FINISH, buffer, sizeof(buffer), out);
    m_started = false;
}

void gzipCompress(std::string_view content, std::string& out) {
    thread_local DeflateState state;
    thread_local ScratchBuffer scratch;
    z_stream* stream = state.reset();

    // Deflate into the thread's buffer and append what it produced: the frame
    // itself then holds only the compressed bytes, with no zero-filled bound.
    const size_t start = out.size();
    const size_t room = std::min<size_t>(
        deflateBound(stream, static_cast<uLong>(std::min(content.size(), kMaxChunk))) + 64, ScratchBuffer::kKeptBytes);
    char* buffer = scratch.reserve(room);
    try {
        deflateInto(stream, content, Z_FINISH, buffer, room, out);
    } catch (...) {
        out.resize(start);
        throw;
    }
}

InflateResult gzipDecompress(std::string_view data, size_t limit, std::string& out) {
    thread_local InflateState state;
    out.clear();
    z_stream* stream = state.reset();
    if (stream == nullptr) {
        return {InflateStatus::Corrupt, "cannot initialise zlib"};
    }

    // One byte beyond the limit tells "exactly the limit" from "more".
    const size_t capacity = limit < SIZE_MAX ? limit + 1 : limit;
    size_t produced = 0;
    out.resize(std::min(capacity, std::max<size_t>(expectedSize(data), 4096)));

    const char* input = data.data();
    size_t remaining = data.size();
    for (;;) {
        if (stream->avail_in == 0 && remaining > 0) {
            size_t chunk = std::min(remaining, kMaxChunk);
            stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
            stream->avail_in = static_cast<uInt>(chunk);
            input += chunk;
            remaining -= chunk;
        }
        if (produced == out.size()) {
            out.resize(std::min(capacity, out.size() * 2));
        }
        size_t room = std::min(out.size() - produced, kMaxChunk);
        stream->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream->avail_out = static_cast<uInt>(room);
        int rc = inflate(stream, Z_NO_FLUSH);
        produced += room - stream->avail_out;
        if (produced > limit) {
            out.resize(limit);
            return {InflateStatus::TooLarge, {}};
        }

        if (rc == Z_STREAM_END) {
            if (stream->avail_in == 0 && remaining == 0) {
                out.resize(produced);
                return {InflateStatus::Complete, {}};
            }
            // Another member follows.
            if (inflateReset(stream) != Z_OK) {
                out.resize(produced);
                return {InflateStatus::Corrupt, zlibError(*stream, rc)};
            }
            continue;
        }
        if (rc == Z_OK) {
            continue;
        }
        if (rc == Z_BUF_ERROR && stream->avail_out == 0) {
            continue; // output full: grow above
        }
        out.resize(produced);
        if (rc == Z_BUF_ERROR) {
            return {InflateStatus::Truncated, {}};
        }
        return {InflateStatus::Corrupt, zlibError(*stream, rc)};
    }
}
