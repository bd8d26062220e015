#include "agentlib/generated_protobuf/HugePageBlocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

void* address(uintptr_t at) { return reinterpret_cast<void*>(at); }

// Pages the kernel may drop: they read as cleared when touched again.
void givePagesBack(uintptr_t from, size_t bytes) {
    if (bytes > 0) madvise(address(from), bytes, MADV_DONTNEED);
}

} // namespace

HugePageBlocks::HugePageBlocks(size_t blockBytes) : m_blockBytes(blockBytes) {
    assert(blockBytes > 0 && kRegionBytes % blockBytes == 0);
}

HugePageBlocks::~HugePageBlocks() {
    while (!m_regions.empty()) unmapRegion(m_regions.begin()->first);
}

void* HugePageBlocks::allocate() {
    std::lock_guard<std::mutex> guard(m_lock);
    void* block = nullptr;
    if (!m_free.empty()) {
        block = m_free.back();
        m_free.pop_back();
    } else {
        if (m_carving == 0 || m_carved == kRegionBytes) mapRegion();
        block = address(m_carving + m_carved);
        m_carved += m_blockBytes;
    }
    ++m_regions.at(regionOf(block)).handedOut;
    m_handedOut += m_blockBytes;
    return block;
}

void HugePageBlocks::release(void* block) {
    std::lock_guard<std::mutex> guard(m_lock);
    const uintptr_t base = regionOf(block);
    Region& region = m_regions.at(base);
    --region.handedOut;
    m_handedOut -= m_blockBytes;
    if (region.handedOut == 0) {
        unmapRegion(base);
        return;
    }
    if (base == m_carving) {
        // Carving goes on in a new region: once a block's pages are given
        // back, the huge page is split, and the rest would stay resident.
        givePagesBack(m_carving + m_carved, kRegionBytes - m_carved);
        for (size_t at = m_carved; at < kRegionBytes; at += m_blockBytes) m_free.push_back(address(base + at));
        m_carving = 0;
        m_carved = 0;
    }
    givePagesBack(reinterpret_cast<uintptr_t>(block), m_blockBytes);
    if (!region.smallPages) {
        madvise(address(base), kRegionBytes, MADV_NOHUGEPAGE);
        region.smallPages = true;
    }
    m_free.push_back(block);
}

size_t HugePageBlocks::regions() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_regions.size();
}

size_t HugePageBlocks::bytesHandedOut() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_handedOut;
}

void HugePageBlocks::mapRegion() {
    // Twice the size, to cut an aligned region out of it: the kernel backs
    // only aligned 2 MiB with a huge page.
    const size_t span = 2 * kRegionBytes;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t base = (start + kRegionBytes - 1) & ~(kRegionBytes - 1);
    if (base > start) munmap(mapped, base - start);
    const uintptr_t end = start + span;
    if (end > base + kRegionBytes) munmap(address(base + kRegionBytes), end - (base + kRegionBytes));
    // A hint: without huge pages the region works the same, page by page.
    madvise(address(base), kRegionBytes, MADV_HUGEPAGE);
#if defined(__SANITIZE_ADDRESS__)
    // Messages in these blocks hold heap objects; the leak checker must see them.
    __lsan_register_root_region(address(base), kRegionBytes);
#endif
    m_regions.emplace(base, Region{});
    m_carving = base;
    m_carved = 0;
}

void HugePageBlocks::unmapRegion(uintptr_t base) {
    m_free.erase(std::remove_if(m_free.begin(), m_free.end(), [&](void* block) { return regionOf(block) == base; }),
                 m_free.end());
    if (base == m_carving) {
        m_carving = 0;
        m_carved = 0;
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(address(base), kRegionBytes);
#endif
    munmap(address(base), kRegionBytes);
    m_regions.erase(base);
}
