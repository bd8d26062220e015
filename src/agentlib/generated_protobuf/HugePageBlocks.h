#pragma once
// Blocks of one size carved from 2 MiB regions of their own, which the kernel
// may back with huge pages.
//
// A burst of messages that outgrows every block kept from before faults its
// memory in page by page, each page cleared; on a virtual machine a fault can
// cost more than building the messages on the page did. A region backed by a
// huge page is faulted in once for 2 MiB. The regions mapped while no other
// is stay in small pages: at rest, a process holds a few dozen blocks, not a
// whole huge page.
//
// A region goes back to the system with the last of its blocks. A block given
// back before that stays resident in its region for the next taker, as freed
// memory stays in the heap. Giving its pages back at once would cost a system
// call and a flush of every thread's address translations per block, on the
// path of whichever thread takes the next block, and the next burst would
// fault them in again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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
        // Blocks given back while others are still in use.
        std::vector<void*> free;
    };

    uintptr_t regionOf(void* block) const { return reinterpret_cast<uintptr_t>(block) & ~(kRegionBytes - 1); }
    void mapRegion();
    void unmapRegion(uintptr_t base);

    const size_t m_blockBytes;
    std::mutex m_lock;
    std::map<uintptr_t, Region> m_regions;
    // Regions with blocks given back, taken from lowest first, so that the
    // higher ones empty and go.
    std::set<uintptr_t> m_withFree;
    // The region blocks are carved from next, and how far.
    uintptr_t m_carving = 0;
    size_t m_carved = 0;
    size_t m_handedOut = 0;
};
