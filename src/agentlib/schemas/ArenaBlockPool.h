#pragma once
// Blocks for protobuf arenas that are built on one thread and go on another,
// kept for the next arena when one goes. Freeing a large block on the
// thread where the arena went lets malloc fold it into the top of that
// thread's heap and hand the pages back to the system, and the next arena
// faults them in again (cleared) one by one, which costs more than the
// arena saves. A pool keeps a few dozen such blocks, and with a decay period
// also what a burst left, until a quiet period shows it is not needed; any
// thread may take or give back.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

class ArenaBlockPool {
public:
    using Clock = std::chrono::steady_clock;

    // Requests between `minPooledBytes` and `blockBytes` get a pooled block
    // of `blockBytes`, others go to the heap. Up to `keptBlocks` free blocks
    // are kept for good. Without a `decay` period, more are given back to the
    // heap at once; with one, they are kept too, until a whole period passes
    // in which no taker needed them.
    ArenaBlockPool(size_t blockBytes, size_t minPooledBytes, size_t keptBlocks,
                   Clock::duration decay = Clock::duration::zero());
    // Frees the blocks it holds; blocks handed out must all be back.
    ~ArenaBlockPool();
    ArenaBlockPool(const ArenaBlockPool&) = delete;
    ArenaBlockPool& operator=(const ArenaBlockPool&) = delete;

    void* allocate(size_t bytes);
    void release(void* block, size_t bytes);

    // Gives back the free blocks beyond the kept ones that no taker needed
    // since the last look, if that was a decay period or more before `now`.
    // allocate and release look by themselves; a pool nobody uses keeps what
    // it holds until it is used again.
    void decay(Clock::time_point now);

    // Free blocks held now (for tests).
    size_t keptBlocks();
    // Bytes of the free blocks held now.
    size_t idleBytes();

private:
    bool pooled(size_t bytes) const { return bytes >= m_minPooledBytes && bytes <= m_blockBytes; }
    bool decays() const { return m_decay != Clock::duration::zero(); }
    // Moves the blocks that decayed into `out`, to be freed outside the lock.
    void decayLocked(Clock::time_point now, std::vector<void*>& out);

    const size_t m_blockBytes;
    const size_t m_minPooledBytes;
    const size_t m_keptBlocks;
    const Clock::duration m_decay;
    std::mutex m_lock;
    // Taken and given back at the end: the first ones are the longest unused.
    std::vector<void*> m_blocks;
    // The fewest free blocks since the period began: that many were not
    // needed in the whole period.
    size_t m_fewestFree = 0;
    Clock::time_point m_periodStart;
};

// The pool of the arenas of received records: a link's receiver decodes on
// one thread and the records die on another.
namespace arena_block_pool {

inline constexpr size_t kBlockBytes = 74 * 1024;
inline constexpr size_t kMinPooledBytes = 16 * 1024;
inline constexpr size_t kKeptBlocks = 32;

// For google::protobuf::ArenaOptions::block_alloc / block_dealloc.
void* allocate(size_t bytes);
void release(void* block, size_t bytes);

// Free blocks held now (for tests).
size_t keptBlocks();

} // namespace arena_block_pool
