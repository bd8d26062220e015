// The blocks of received records' arenas: which sizes are kept, how many, and
// that a large frame's records give theirs back from whatever thread frees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codec/CodecTestSupport.h"
#include "agentlib/schemas/ArenaBlockPool.h"
#include "agentlib/codec/Codec.h"

using namespace codec_test;
namespace pool = arena_block_pool;

namespace {

// Empties the pool for the test and gives the blocks back after it.
class ArenaBlockPoolTest : public CodecTest {
protected:
    void SetUp() override {
        CodecTest::SetUp();
        while (pool::keptBlocks() > 0) m_held.push_back(pool::allocate(pool::kBlockBytes));
    }
    void TearDown() override {
        for (void* block : m_held) pool::release(block, pool::kBlockBytes);
        CodecTest::TearDown();
    }

private:
    std::vector<void*> m_held;
};

struct SizeCase {
    const char* name;
    size_t bytes;
    bool kept;
};

class ArenaBlockPoolSizeTest : public ArenaBlockPoolTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ArenaBlockPoolSizeTest, OnlyBlocksOfTheRunSizesAreKeptAndHandedOutAgain) {
    const SizeCase& c = GetParam();
    void* block = pool::allocate(c.bytes);
    ASSERT_NE(block, nullptr);
    // The whole request is usable, up to its last byte.
    static_cast<char*>(block)[0] = 'a';
    static_cast<char*>(block)[c.bytes - 1] = 'z';
    pool::release(block, c.bytes);
    EXPECT_EQ(pool::keptBlocks(), c.kept ? 1U : 0U);
    if (!c.kept) return;
    // Any pooled size takes the kept block, whole.
    void* again = pool::allocate(pool::kBlockBytes);
    EXPECT_EQ(again, block);
    static_cast<char*>(again)[pool::kBlockBytes - 1] = 'z';
    EXPECT_EQ(pool::keptBlocks(), 0U);
    pool::release(again, pool::kBlockBytes);
}

INSTANTIATE_TEST_SUITE_P(Table, ArenaBlockPoolSizeTest,
                         ::testing::Values(SizeCase{"Small", 4096, false},
                                           SizeCase{"JustBelowTheSmallestPooled", pool::kMinPooledBytes - 1, false},
                                           SizeCase{"SmallestPooled", pool::kMinPooledBytes, true},
                                           SizeCase{"WholeBlock", pool::kBlockBytes, true},
                                           SizeCase{"LargerThanABlock", pool::kBlockBytes + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArenaBlockPoolTest, KeepsAtMostItsLimitAndFreesTheRest) {
    std::vector<void*> blocks;
    for (size_t i = 0; i < pool::kKeptBlocks + 5; ++i) blocks.push_back(pool::allocate(pool::kBlockBytes));
    for (void* block : blocks) pool::release(block, pool::kBlockBytes);
    EXPECT_EQ(pool::keptBlocks(), pool::kKeptBlocks);
}

// With a decay period, what a burst gave back stays for the next burst, and
// only blocks that no taker needed for a whole period go; the longest unused
// go first, and the kept ones never.
TEST(ArenaBlockPoolDecayTest, KeepsABurstsBlocksUntilAWholePeriodDidNotNeedThem) {
    constexpr size_t kBytes = 4096;
    constexpr size_t kKept = 2;
    const auto period = std::chrono::seconds(5);
    ArenaBlockPool blocks(kBytes, kBytes, kKept, period);
    // Far ahead of the clock the pool reads by itself, so only these looks count.
    const auto start = ArenaBlockPool::Clock::now() + std::chrono::hours(1);

    std::vector<void*> burst;
    for (int i = 0; i < 10; ++i) burst.push_back(blocks.allocate(kBytes));
    for (void* block : burst) blocks.release(block, kBytes);
    EXPECT_EQ(blocks.keptBlocks(), 10U);
    EXPECT_EQ(blocks.idleBytes(), 10 * kBytes);
    // The burst itself took them all out: none went unneeded so far.
    blocks.decay(start);
    EXPECT_EQ(blocks.keptBlocks(), 10U);

    // Three taken and given back in the next period: seven were not needed,
    // of which all but the kept two go, the longest unused first.
    std::vector<void*> again;
    for (int i = 0; i < 3; ++i) again.push_back(blocks.allocate(kBytes));
    for (void* block : again) blocks.release(block, kBytes);
    blocks.decay(start + period - std::chrono::milliseconds(1));
    EXPECT_EQ(blocks.keptBlocks(), 10U) << "a look before the period is over gives nothing back";
    blocks.decay(start + period);
    EXPECT_EQ(blocks.keptBlocks(), 5U);
    std::vector<void*> left;
    for (int i = 0; i < 5; ++i) left.push_back(blocks.allocate(kBytes));
    for (void* block : again) EXPECT_NE(std::find(left.begin(), left.end(), block), left.end());
    for (void* block : left) blocks.release(block, kBytes);

    // The five were all taken in that period; a quiet one after it leaves the kept two.
    blocks.decay(start + 2 * period);
    EXPECT_EQ(blocks.keptBlocks(), 5U);
    blocks.decay(start + 3 * period);
    EXPECT_EQ(blocks.keptBlocks(), kKept);
    blocks.decay(start + 9 * period);
    EXPECT_EQ(blocks.keptBlocks(), kKept);
    for (int i = 0; i < 3; ++i) blocks.release(blocks.allocate(kBytes), kBytes);
}

// The receiver decodes on one thread and the records die on another: their
// arenas' blocks come back to the pool, and the next frame decodes from them
// into whole records.
TEST_F(ArenaBlockPoolTest, ALargeFramesRecordsFreedOnAnotherThreadGiveTheirBlocksBack) {
    const std::vector<MessagePtr> rest = logMessages(1, 999, [](int i) {
        return "{\"index\":" + std::to_string(i) + ",\"device\":\"switch-core-01\",\"uptime\":123456789}";
    });
    const std::string frame = v1FrameOfMessages(rest);
    for (int round = 0; round < 2; ++round) {
        std::vector<MessagePtr> decoded;
        ASSERT_EQ(readV1Frame(decoded, frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
        ASSERT_EQ(decoded.size(), rest.size());
        for (size_t i = 0; i < rest.size(); ++i) {
            ASSERT_EQ(decoded[i]->id, rest[i]->id);
            ASSERT_EQ(decoded[i]->protocol.SerializeAsString(), rest[i]->protocol.SerializeAsString()) << i;
        }
        std::thread([dropped = std::move(decoded)]() mutable { dropped.clear(); }).join();
        EXPECT_GT(pool::keptBlocks(), 0U) << "round " << round;
    }
}

} // namespace
