#pragma once
// One gzip member deflated in blocks that separate threads can make at the
// same time, so that a large frame is compressed on several cores. Each block
// is raw deflate at the default level (15-bit window, memory level 8, default
// strategy) primed with the 32 KiB of content before it, so it finds the same
// back-references a single pass would; every block but the last ends with a
// sync flush (an empty stored block that ends on a byte boundary), the last
// one with the final block. Joined behind zlib's own gzip header and followed
// by the CRC-32 and length of the whole content, the blocks are one gzip
// member any inflater reads as the content. A member of one block is the very
// bytes `gzipCompress` writes.
//
// The content of a member is a sequence of pieces (a frame's length prefixes
// and records) that stay where they are: a block names the pieces it covers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct GzipBlock {
    std::string deflated;
    uint32_t crc = 0;     // CRC-32 of the block's content
    uint64_t length = 0;  // bytes of content
};

// The content of a member as pieces in order; reads what its owner holds.
class GzipPieces {
public:
    virtual ~GzipPieces() = default;
    virtual size_t count() const = 0;
    virtual std::string_view piece(size_t index) const = 0;
};

class GzipBlocks {
public:
    // The dictionary a block takes: the content just before it, at most the
    // deflate window.
    static constexpr size_t kWindowBytes = 32 * 1024;

    // Cuts `pieces` into ranges of whole pieces holding at least
    // `blockBytes` of content each (the last may hold less); the ranges as
    // [first piece, end piece) pairs, none for no content.
    static std::vector<std::pair<size_t, size_t>> plan(const GzipPieces& pieces, size_t blockBytes);

    // Deflates pieces [first, end) as one block, primed with the content
    // before `first`; `last` ends the deflate stream. Uses the calling
    // thread's deflate state, reset for each block. Throws
    // SerializationException when zlib fails.
    static GzipBlock deflate(const GzipPieces& pieces, size_t first, size_t end, bool last);

    // Appends the member of `blocks` (in content order, the last made with
    // `last` set) to `out`: header, the blocks' bytes, trailer.
    static void join(const std::vector<GzipBlock>& blocks, std::string& out);
};
