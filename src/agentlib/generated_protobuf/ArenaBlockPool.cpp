#include "agentlib/generated_protobuf/ArenaBlockPool.h"

#include <array>
#include <mutex>
#include <new>

namespace arena_block_pool {

namespace {

bool pooled(size_t bytes) {
    return bytes >= kMinPooledBytes && bytes <= kBlockBytes;
}

struct Pool {
    std::mutex lock;
    std::array<void*, kKeptBlocks> blocks{};
    size_t count = 0;
};

// Never destroyed: arenas may give blocks back while statics go away.
Pool& pool() {
    static Pool* instance = new Pool;
    return *instance;
}

} // namespace

void* allocate(size_t bytes) {
    if (!pooled(bytes)) return ::operator new(bytes);
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.count > 0) return p.blocks[--p.count];
    }
    return ::operator new(kBlockBytes);
}

void release(void* block, size_t bytes) {
    if (!pooled(bytes)) {
        ::operator delete(block);
        return;
    }
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> guard(p.lock);
        if (p.count < kKeptBlocks) {
            p.blocks[p.count++] = block;
            return;
        }
    }
    ::operator delete(block);
}

size_t keptBlocks() {
    Pool& p = pool();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.count;
}

} // namespace arena_block_pool
