#include "agentlib/net/GzipBlocks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "agentlib/schemas/Gzip.h"
#include "agentlib/schemas/SerializationException.h"

namespace {

constexpr int kRawWindowBits = -15;  // 15-bit window, no wrapper: the member's wrapper is written by join
constexpr int kMemLevel = 8;
constexpr size_t kGzipHeaderBytes = 10;
// Content gathered before each deflate call, as the gzip output stream the
// frame format names gathers it; pieces this large go to deflate directly.
constexpr size_t kStagingBytes = 64 * 1024;
constexpr size_t kOutputChunk = 16 * 1024;
// zlib counts in 32-bit units; a piece is fed in parts below that.
constexpr size_t kMaxFeed = 1u << 30;

// One raw deflate stream per thread, reset for each block: setting a stream
// up costs more than the reset, and its buffers (some 270 KiB) stay warm.
class RawDeflate {
public:
    RawDeflate() {
        std::memset(&m_stream, 0, sizeof(m_stream));
        m_ready = deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, kMemLevel,
                               Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~RawDeflate() {
        if (m_ready) deflateEnd(&m_stream);
    }
    RawDeflate(const RawDeflate&) = delete;
    RawDeflate& operator=(const RawDeflate&) = delete;

    z_stream* reset(std::string_view dictionary) {
        if (!m_ready || deflateReset(&m_stream) != Z_OK) {
            throw SerializationException("Failed to initialise gzip stream");
        }
        m_stream.next_in = nullptr;
        m_stream.avail_in = 0;
        if (!dictionary.empty() &&
            deflateSetDictionary(&m_stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                                 static_cast<uInt>(dictionary.size())) != Z_OK) {
            throw SerializationException("Failed to prime gzip stream");
        }
        return &m_stream;
    }

private:
    z_stream m_stream;
    bool m_ready = false;
};

// Feeds `input` to deflate with `flush` on its last part and appends all
// the output deflate has for it.
void feed(z_stream* stream, std::string_view input, int flush, std::string& out) {
    char buffer[kOutputChunk];
    do {
        const size_t part = std::min(input.size(), kMaxFeed);
        const bool lastPart = part == input.size();
        stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream->avail_in = static_cast<uInt>(part);
        const int mode = lastPart ? flush : Z_NO_FLUSH;
        do {
            stream->next_out = reinterpret_cast<Bytef*>(buffer);
            stream->avail_out = static_cast<uInt>(sizeof(buffer));
            const int rc = ::deflate(stream, mode);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                throw SerializationException("Failed to close gzip stream! zlib error " + std::to_string(rc));
            }
            out.append(buffer, sizeof(buffer) - stream->avail_out);
        } while (stream->avail_out == 0);
        input.remove_prefix(part);
    } while (!input.empty());
}

// zlib's own gzip header for the frame format's settings (no name, comment
// or extra field, time 0, this system's code): the first bytes of an empty
// member it writes. Kept to the end of the process: the compression
// threads may still join a member while statics go.
const std::string& gzipHeader() {
    static const std::string* header = [] {
        std::string member;
        gzipCompress({}, member);
        return new std::string(member.substr(0, kGzipHeaderBytes));
    }();
    return *header;
}

void appendLittleEndian32(std::string& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.append(bytes, 4);
}

// The last kWindowBytes (or fewer) of the content before piece `first`.
std::string dictionaryBefore(const GzipPieces& pieces, size_t first) {
    size_t wanted = GzipBlocks::kWindowBytes;
    size_t begin = first;
    while (begin > 0 && wanted > 0) {
        --begin;
        wanted -= std::min(wanted, pieces.piece(begin).size());
    }
    std::string dictionary;
    dictionary.reserve(GzipBlocks::kWindowBytes);
    for (size_t i = begin; i < first; ++i) dictionary.append(pieces.piece(i));
    if (dictionary.size() > GzipBlocks::kWindowBytes) {
        dictionary.erase(0, dictionary.size() - GzipBlocks::kWindowBytes);
    }
    return dictionary;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> GzipBlocks::plan(const GzipPieces& pieces, size_t blockBytes) {
    std::vector<std::pair<size_t, size_t>> ranges;
    const size_t count = pieces.count();
    size_t first = 0;
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        bytes += pieces.piece(i).size();
        if (bytes >= blockBytes) {
            ranges.emplace_back(first, i + 1);
            first = i + 1;
            bytes = 0;
        }
    }
    if (bytes > 0) {
        ranges.emplace_back(first, count);
    } else if (!ranges.empty()) {
        ranges.back().second = count;  // empty pieces after the last full block
    }
    return ranges;
}

GzipBlock GzipBlocks::deflate(const GzipPieces& pieces, size_t first, size_t end, bool last) {
    thread_local RawDeflate state;
    thread_local std::string staging;
    z_stream* stream = state.reset(first > 0 ? dictionaryBefore(pieces, first) : std::string());

    GzipBlock block;
    uLong crc = crc32(0L, Z_NULL, 0);
    staging.clear();
    staging.reserve(kStagingBytes);
    auto take = [&](std::string_view bytes) {
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
        block.length += bytes.size();
    };
    for (size_t i = first; i < end; ++i) {
        const std::string_view piece = pieces.piece(i);
        take(piece);
        if (staging.size() + piece.size() <= kStagingBytes) {
            staging.append(piece);
            continue;
        }
        if (!staging.empty()) {
            feed(stream, staging, Z_NO_FLUSH, block.deflated);
            staging.clear();
        }
        if (piece.size() >= kStagingBytes) {
            feed(stream, piece, Z_NO_FLUSH, block.deflated);
        } else {
            staging.append(piece);
        }
    }
    feed(stream, staging, last ? Z_FINISH : Z_SYNC_FLUSH, block.deflated);
    staging.clear();
    block.crc = static_cast<uint32_t>(crc);
    return block;
}

void GzipBlocks::join(const std::vector<GzipBlock>& blocks, std::string& out) {
    size_t bytes = gzipHeader().size() + 8;
    for (const GzipBlock& block : blocks) bytes += block.deflated.size();
    out.reserve(out.size() + bytes);
    out.append(gzipHeader());
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t length = 0;
    for (const GzipBlock& block : blocks) {
        out.append(block.deflated);
        crc = crc32_combine(crc, block.crc, static_cast<z_off_t>(block.length));
        length += block.length;
    }
    appendLittleEndian32(out, static_cast<uint32_t>(crc));
    appendLittleEndian32(out, static_cast<uint32_t>(length));  // the length modulo 2^32, as gzip keeps it
}
