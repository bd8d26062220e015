#pragma once
// Blocks for the arenas of received records, kept for the next frame when
// the last record of a run goes. A link's receiver decodes on one thread and
// the records die on another: freeing a block of tens of kilobytes there lets
// malloc fold it into the top of the receiver's heap and hand the pages back
// to the system, and the next frame faults them in again (cleared) one by one,
// which cost the receiver more than parsing. The pool keeps a few dozen such
// blocks; any thread may take or give back.

#include <cstddef>

namespace arena_block_pool {

// Every block handed out holds this many bytes: requests between
// kMinPooledBytes and kBlockBytes get a pooled block, others go to the heap.
inline constexpr size_t kBlockBytes = 74 * 1024;
inline constexpr size_t kMinPooledBytes = 16 * 1024;
// Free blocks kept; more are given back to the heap.
inline constexpr size_t kKeptBlocks = 32;

// For google::protobuf::ArenaOptions::block_alloc / block_dealloc.
void* allocate(size_t bytes);
void release(void* block, size_t bytes);

// Free blocks held now (for tests).
size_t keptBlocks();

} // namespace arena_block_pool
