#pragma once
// One cluster frame between the cut of its batch and its write: the records
// it holds, each behind its 4-byte big-endian length, and their compression
// into one gzip member, made in blocks on the compression workers. The
// records are moved in, not copied, and let go once the member is made.
//
// The owner adds the records, starts the compression and later, on its own
// thread, takes the member once `ready` (or after `await`). `done` runs on
// the worker thread that finished the last block: it must only signal.

#include <atomic>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/net/GzipBlocks.h"

class CompressionWorkers;

class CompressingFrame : public GzipPieces, public std::enable_shared_from_this<CompressingFrame> {
public:
    // Content above which a frame is cut into blocks compressed side by
    // side; a frame below it is one block, the very bytes of a single pass.
    static constexpr size_t kBlockBytes = 256 * 1024;

    void add(std::string encoding);
    size_t records() const { return m_encodings.size(); }

    // Hands the blocks to `workers`; `done` runs once the member is made
    // (or its compression failed).
    void start(CompressionWorkers& workers, std::function<void()> done, size_t blockBytes = kBlockBytes);
    // Makes the member on the calling thread: for a frame of one block,
    // where a hand-off would cost more than it saves.
    void compressHere();
    // Content bytes, the length prefixes included.
    uint64_t contentBytes() const { return m_contentBytes; }

    bool ready() const { return m_ready.load(std::memory_order_acquire); }
    // Waits until ready.
    void await() const;
    // The member; rethrows what failed while making it. Once, when ready.
    std::string take();

    size_t count() const override { return m_encodings.size() * 2; }
    std::string_view piece(size_t index) const override;

private:
    void plan(size_t blockBytes);
    void runBlock(size_t index);
    void finishBlock();

    std::vector<std::array<char, 4>> m_prefixes;
    std::vector<std::string> m_encodings;
    std::vector<std::pair<size_t, size_t>> m_ranges;
    std::vector<GzipBlock> m_blocks;
    uint64_t m_contentBytes = 0;
    std::atomic<size_t> m_remaining{0};
    std::atomic<bool> m_failed{false};
    std::exception_ptr m_failure;  // the first block's failure; set before m_failed
    std::string m_member;
    std::function<void()> m_done;
    std::atomic<bool> m_ready{false};
};
