#pragma once
// Blocks for protobuf arenas that are built on one thread and go on another,
// kept for the next arena when one goes. Freeing a large block on the
// thread where the arena went lets malloc fold it into the top of that
// thread's heap and hand the pages back to the system, and the next arena
// faults them in again (cleared) one by one, which costs more than the
// arena saves. A pool keeps a few dozen such blocks; any thread may take or
// give back.

#include <cstddef>
#include <mutex>
#include <vector>

class ArenaBlockPool {
public:
    // Requests between `minPooledBytes` and `blockBytes` get a pooled block
    // of `blockBytes`, others go to the heap; up to `keptBlocks` free blocks
    // are kept, more are given back to the heap.
    ArenaBlockPool(size_t blockBytes, size_t minPooledBytes, size_t keptBlocks);
    ArenaBlockPool(const ArenaBlockPool&) = delete;
    ArenaBlockPool& operator=(const ArenaBlockPool&) = delete;

    void* allocate(size_t bytes);
    void release(void* block, size_t bytes);

    // Free blocks held now (for tests).
    size_t keptBlocks();

private:
    bool pooled(size_t bytes) const { return bytes >= m_minPooledBytes && bytes <= m_blockBytes; }

    const size_t m_blockBytes;
    const size_t m_minPooledBytes;
    const size_t m_keptBlocks;
    std::mutex m_lock;
    std::vector<void*> m_blocks;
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
