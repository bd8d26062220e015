#pragma once
// Blocks of one size carved from 2 MiB regions of their own, which the kernel
// may back with huge pages.
//
// A burst of messages that outgrows every block kept from before faults its
// memory in page by page, each page cleared; on a virtual machine a fault can
// cost more than building the messages on the page did. A region backed by a
// huge page is faulted in once for 2 MiB.
//
// A region goes back to the system with the last of its blocks. A block given
// back while its region holds others gives back its pages at once, and the
// region from then on stays in small pages, so that the system does not fold
// it into a huge page again around the few blocks still in use: what a long
// quiet spell leaves resident is what its blocks hold, as on the heap.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class HugePageBlocks {
public:
    static constexpr size_t kRegionBytes = size_t{2} << 20;

    // `blockBytes` must divide kRegionBytes.
    explicit HugePageBlocks(size_t blockBytes);
    // Unmaps every region; no block may still be in use.
    ~HugePageBlocks();
    HugePageBlocks(const HugePageBlocks&) = delete;
    HugePageBlocks& operator=(const HugePageBlocks&) = delete;

    // Throws std::bad_alloc when no region can be mapped.
    void* allocate();
    void release(void* block);

    // Regions mapped now.
    size_t regions();
    // Bytes of the blocks handed out and not given back.
    size_t bytesHandedOut();

private:
    struct Region {
        size_t handedOut = 0;
        // Some of its blocks gave their pages back: small pages from then on.
        bool smallPages = false;
    };

    uintptr_t regionOf(void* block) const { return reinterpret_cast<uintptr_t>(block) & ~(kRegionBytes - 1); }
    void mapRegion();
    void unmapRegion(uintptr_t base);

    const size_t m_blockBytes;
    std::mutex m_lock;
    std::map<uintptr_t, Region> m_regions;
    // Blocks given back in regions that still hold others, pages given back.
    std::vector<void*> m_free;
    // The region blocks are carved from next, and how far.
    uintptr_t m_carving = 0;
    size_t m_carved = 0;
    size_t m_handedOut = 0;
};
