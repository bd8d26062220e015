#include "agentlib/schemas/ArenaBlockPool.h"

#include <new>

namespace {

void freeBlocks(const std::vector<void*>& blocks) {
    for (void* block : blocks) ::operator delete(block);
}

}  // namespace

ArenaBlockPool::ArenaBlockPool(size_t blockBytes, size_t minPooledBytes, size_t keptBlocks, Clock::duration decay)
    : m_blockBytes(blockBytes),
      m_minPooledBytes(minPooledBytes),
      m_keptBlocks(keptBlocks),
      m_decay(decay),
      m_periodStart(Clock::now()) {
    m_blocks.reserve(keptBlocks);
}

ArenaBlockPool::~ArenaBlockPool() { freeBlocks(m_blocks); }

void* ArenaBlockPool::allocate(size_t bytes) {
    if (!pooled(bytes)) return ::operator new(bytes);
    void* block = nullptr;
    std::vector<void*> decayed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_blocks.empty()) {
            block = m_blocks.back();
            m_blocks.pop_back();
            if (m_blocks.size() < m_fewestFree) m_fewestFree = m_blocks.size();
        }
        if (decays()) decayLocked(Clock::now(), decayed);
    }
    freeBlocks(decayed);
    return block ? block : ::operator new(m_blockBytes);
}

void ArenaBlockPool::release(void* block, size_t bytes) {
    std::vector<void*> decayed;
    if (pooled(bytes)) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (decays() || m_blocks.size() < m_keptBlocks) {
            m_blocks.push_back(block);
            block = nullptr;
        }
        if (decays()) decayLocked(Clock::now(), decayed);
    }
    freeBlocks(decayed);
    if (block) ::operator delete(block);
}

void ArenaBlockPool::decay(Clock::time_point now) {
    std::vector<void*> decayed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        decayLocked(now, decayed);
    }
    freeBlocks(decayed);
}

void ArenaBlockPool::decayLocked(Clock::time_point now, std::vector<void*>& out) {
    if (now - m_periodStart < m_decay) return;
    if (m_fewestFree > m_keptBlocks) {
        // The first blocks are the longest unused.
        size_t unneeded = m_fewestFree - m_keptBlocks;
        out.assign(m_blocks.begin(), m_blocks.begin() + static_cast<std::ptrdiff_t>(unneeded));
        m_blocks.erase(m_blocks.begin(), m_blocks.begin() + static_cast<std::ptrdiff_t>(unneeded));
    }
    m_periodStart = now;
    m_fewestFree = m_blocks.size();
}

size_t ArenaBlockPool::keptBlocks() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_blocks.size();
}

size_t ArenaBlockPool::idleBytes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_blocks.size() * m_blockBytes;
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
