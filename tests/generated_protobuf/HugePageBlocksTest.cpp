// Blocks carved from regions of their own: whole and apart, the pages of a
// block given back dropped at once, and a region unmapped with its last block.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "agentlib/generated_protobuf/ArenaBlockPool.h"
#include "agentlib/generated_protobuf/HugePageBlocks.h"

namespace {

constexpr size_t kBlockBytes = 16 * 1024;
constexpr size_t kPerRegion = HugePageBlocks::kRegionBytes / kBlockBytes;

// Fills each block with its own index, to the last byte.
void stamp(const std::vector<void*>& blocks) {
    for (size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i], static_cast<int>(i % 251) + 1, kBlockBytes);
}

uintptr_t regionOf(void* block) {
    return reinterpret_cast<uintptr_t>(block) & ~(HugePageBlocks::kRegionBytes - 1);
}

bool holdsOnly(void* block, int value) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    return std::all_of(bytes, bytes + kBlockBytes, [&](unsigned char b) { return b == value; });
}

TEST(HugePageBlocksTest, BlocksAreWholeAndApartAcrossRegions) {
    HugePageBlocks source(kBlockBytes);
    std::vector<void*> blocks;
    for (size_t i = 0; i < 2 * kPerRegion + 3; ++i) blocks.push_back(source.allocate());
    EXPECT_EQ(source.regions(), 3U);
    EXPECT_EQ(source.bytesHandedOut(), blocks.size() * kBlockBytes);
    stamp(blocks);
    for (size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_TRUE(holdsOnly(blocks[i], static_cast<int>(i % 251) + 1)) << "block " << i << " was overwritten";
    }
    for (void* block : blocks) source.release(block);
    EXPECT_EQ(source.regions(), 0U);
    EXPECT_EQ(source.bytesHandedOut(), 0U);
}

// A block given back while its region holds others gives back its memory:
// taken again, it reads as cleared, and the others keep what they hold.
TEST(HugePageBlocksTest, ABlockGivenBackDropsItsPagesWhileItsRegionLivesOn) {
    HugePageBlocks source(kBlockBytes);
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(source.allocate());
    stamp(blocks);
    source.release(blocks[1]);
    EXPECT_EQ(source.regions(), 1U);

    void* again = source.allocate();
    EXPECT_EQ(again, blocks[1]) << "a block given back is taken before new ones are carved";
    EXPECT_TRUE(holdsOnly(again, 0));
    EXPECT_TRUE(holdsOnly(blocks[0], 1));
    EXPECT_TRUE(holdsOnly(blocks[2], 3));
    // Carving went on past the given-back block in a new region; what was
    // left of the first is handed out too, cleared.
    std::vector<void*> more;
    for (size_t i = 0; i < kPerRegion; ++i) more.push_back(source.allocate());
    for (void* block : more) EXPECT_TRUE(holdsOnly(block, 0));
    EXPECT_EQ(source.regions(), 2U);

    for (void* block : more) source.release(block);
    for (void* block : {blocks[0], again, blocks[2], blocks[3]}) source.release(block);
    EXPECT_EQ(source.regions(), 0U);
}

TEST(HugePageBlocksTest, ARegionIsUnmappedWithItsLastBlockInAnyOrder) {
    HugePageBlocks source(kBlockBytes);
    std::vector<void*> blocks;
    for (size_t i = 0; i < kPerRegion + 1; ++i) blocks.push_back(source.allocate());
    ASSERT_EQ(source.regions(), 2U);
    // Every other block first, then the rest: the first region goes only
    // with the last of its own.
    for (size_t i = 0; i < kPerRegion; i += 2) source.release(blocks[i]);
    EXPECT_EQ(source.regions(), 2U);
    for (size_t i = 1; i < kPerRegion; i += 2) source.release(blocks[i]);
    EXPECT_EQ(source.regions(), 1U);
    // The given-back blocks of the unmapped region are never handed out
    // again: the next comes from the region still in use.
    void* next = source.allocate();
    EXPECT_EQ(regionOf(next), regionOf(blocks[kPerRegion]));
    std::memset(next, 7, kBlockBytes);
    source.release(next);
    source.release(blocks[kPerRegion]);
    EXPECT_EQ(source.regions(), 0U);
}

// A pool backed by such regions keeps its blocks like a heap-backed one, and
// gives back to the regions what decays.
TEST(HugePageBlocksTest, APoolGivesWhatDecaysBackToItsRegions) {
    const auto period = std::chrono::seconds(5);
    ArenaBlockPool pool(kBlockBytes, kBlockBytes, 2, period, ArenaBlockPool::Backing::HugePages);
    const auto start = ArenaBlockPool::Clock::now() + std::chrono::hours(1);
    std::vector<void*> burst;
    for (int i = 0; i < 10; ++i) burst.push_back(pool.allocate(kBlockBytes));
    stamp(burst);
    EXPECT_EQ(pool.bytesOffHeap(), 10 * kBlockBytes);
    for (void* block : burst) pool.release(block, kBlockBytes);
    EXPECT_EQ(pool.bytesOffHeap(), 10 * kBlockBytes) << "the pool keeps a burst's blocks";
    pool.decay(start);
    pool.decay(start + period);
    EXPECT_EQ(pool.keptBlocks(), 2U);
    EXPECT_EQ(pool.bytesOffHeap(), 2 * kBlockBytes);
    // Other sizes still come from the heap.
    void* small = pool.allocate(100);
    std::memset(small, 1, 100);
    pool.release(small, 100);
    EXPECT_EQ(pool.bytesOffHeap(), 2 * kBlockBytes);
}

} // namespace
