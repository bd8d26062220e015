#pragma once
// The compression under both frame kinds: zlib deflate with the gzip wrapper
// (level -1, 15-bit window, memory level 8, default strategy: the bytes the
// protobuf library's GzipOutputStream writes with its default options) and
// inflate with automatic gzip/zlib detection. Each thread keeps one deflate
// and one inflate state and resets it per call: setting a state up costs far
// more than compressing a small frame.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Appends one gzip member holding `content` to `out`. Throws
// SerializationException when zlib fails.
void gzipCompress(std::string_view content, std::string& out);

class DeflateState;

// One gzip member written piece by piece, for content that arrives over
// time: the bytes equal gzipCompress of the pieces joined, because deflate
// waits for enough input before each decision and never acts on where a
// piece ends. Keeps its own state (a few hundred KiB), so that several
// members may be under way on one thread.
class GzipWriter {
public:
    GzipWriter();
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Starts a new member; an unfinished one is dropped.
    void reset();
    // Takes `piece` and appends to `out` what deflate has ready so far.
    void write(std::string_view piece, std::string& out);
    // Appends the rest of the member and its trailer to `out`.
    void finish(std::string& out);

private:
    std::unique_ptr<DeflateState> m_state;
    bool m_started = false;
};

enum class InflateStatus {
    Complete,  // every member ended with its trailer, at the end of the input
    Truncated, // the input ended inside a member
    Corrupt,   // not gzip or zlib data, or a damaged stream
    TooLarge,  // the content exceeds the limit
};

struct InflateResult {
    InflateStatus status;
    std::string error; // zlib's text for Corrupt, else empty
};

// Replaces `out` with the inflated content of `data` (gzip or zlib members,
// back to back). Stops once the content would exceed `limit` bytes; whatever
// was inflated before a failure stays in `out`.
InflateResult gzipDecompress(std::string_view data, size_t limit, std::string& out);
