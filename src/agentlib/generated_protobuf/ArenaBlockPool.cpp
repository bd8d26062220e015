#include "agentlib/generated_protobuf/ArenaBlockPool.h"

#include <new>

ArenaBlockPool::ArenaBlockPool(size_t blockBytes, size_t minPooledBytes, size_t keptBlocks)
    : m_blockBytes(blockBytes), m_minPooledBytes(minPooledBytes), m_keptBlocks(keptBlocks) {
    m_blocks.reserve(keptBlocks);
}

void* ArenaBlockPool::allocate(size_t bytes) {
    if (!pooled(bytes)) return ::operator new(bytes);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_blocks.empty()) {
            void* block = m_blocks.back();
            m_blocks.pop_back();
            return block;
        }
    }
    return ::operator new(m_blockBytes);
}

void ArenaBlockPool::release(void* block, size_t bytes) {
    if (pooled(bytes)) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_blocks.size() < m_keptBlocks) {
            m_blocks.push_back(block);
            return;
        }
    }
    ::operator delete(block);
}

size_t ArenaBlockPool::keptBlocks() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_blocks.size();
}

namespace arena_block_pool {

namespace {

// Never destroyed: arenas may give blocks back while statics go away.
ArenaBlockPool& pool() {
    static ArenaBlockPool* instance = new ArenaBlockPool(kBlockBytes, kMinPooledBytes, kKeptBlocks);
    return *instance;
}

} // namespace

void* allocate(size_t bytes) { return pool().allocate(bytes); }
void release(void* block, size_t bytes) { pool().release(block, bytes); }
size_t keptBlocks() { return pool().keptBlocks(); }

} // namespace arena_block_pool
