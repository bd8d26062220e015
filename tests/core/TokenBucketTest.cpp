#include "agentlib/core/TokenBucket.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

int64_t g_now = 0;
int64_t fakeClock() { return g_now; }
constexpr int64_t ms = 1'000'000;

class TokenBucketTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1'000 * ms;
        TokenBucket::setClockForTesting(&fakeClock);
    }
    void TearDown() override { TokenBucket::setClockForTesting(nullptr); }

    static TokenBucket limited(int32_t refill, int32_t size, int32_t tokens) {
        TokenBucket b;
        b.setRefillRate(refill);
        b.setSize(size);
        b.setTokens(tokens);
        return b;
    }
};

TEST_F(TokenBucketTest, UnlimitedAdmitsEverythingAndNeverChanges) {
    TokenBucket b;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(b.tryConsume());
        ASSERT_TRUE(b.tryConsume(1000));
        g_now += 7 * ms;
    }
    EXPECT_EQ(b.tokens(), -1);
    std::ostringstream out;
    b.print(out);
    EXPECT_EQ(out.str(), "tokens=-1; size=-1; refill=-1");
}

TEST_F(TokenBucketTest, RefillTable) {
    struct Case {
        int64_t elapsedMs;
        int32_t expectedTokens;
    } cases[] = {{99, 0}, {100, 1}, {250, 2}, {2'999, 29}, {3'000, 30}, {10'000, 30},
                 {int64_t(5) * 24 * 3600 * 1000, 30}};
    for (const auto& c : cases) {
        g_now = 1'000 * ms;
        TokenBucket b = limited(10, 30, 0);
        g_now += c.elapsedMs * ms;
        EXPECT_TRUE(b.tryConsume(0));
        EXPECT_EQ(b.tokens(), c.expectedTokens) << "after " << c.elapsedMs << " ms";
    }
}

// Leftover time carries over: a call every 150 ms at 10/s gets 10 tokens/s.
TEST_F(TokenBucketTest, SparseCallsGetTheConfiguredRate) {
    TokenBucket b = limited(10, 1000, 0);
    int admitted = 0;
    for (int i = 0; i < 200; ++i) {  // 30 s
        g_now += 150 * ms;
        while (b.tryConsume()) ++admitted;
    }
    EXPECT_EQ(admitted, 300);
}

// Steady arrivals that do not line up with whole tokens keep the rate: at
// 5/s with a datagram every 150 ms, 5 pass per second, not 3.33.
TEST_F(TokenBucketTest, FractionalRemainderCarriesOverAtEveryRate) {
    struct Case {
        int32_t rate;
        int64_t everyMs;
    } cases[] = {{5, 150}, {3, 200}, {7, 130}, {1, 700}, {500, 3}};
    for (const auto& c : cases) {
        g_now = 1'000 * ms;
        TokenBucket b = limited(c.rate, 1'000'000, 0);
        int64_t admitted = 0;
        const int64_t seconds = 60;
        for (int64_t t = 0; t + c.everyMs <= seconds * 1000; t += c.everyMs) {
            g_now += c.everyMs * ms;
            while (b.tryConsume()) ++admitted;
        }
        const int64_t elapsedMs = (seconds * 1000 / c.everyMs) * c.everyMs;
        EXPECT_EQ(admitted, elapsedMs * c.rate / 1000) << c.rate << "/s every " << c.everyMs << " ms";
    }
}

TEST_F(TokenBucketTest, ConsumeCounts) {
    TokenBucket b = limited(10, 30, 5);
    EXPECT_FALSE(b.tryConsume(-1));
    EXPECT_FALSE(b.tryConsume(6));  // refused requests take nothing
    EXPECT_TRUE(b.tryConsume(5));
    EXPECT_TRUE(b.tryConsume(0));
    EXPECT_FALSE(b.tryConsume());
    EXPECT_EQ(b.tokens(), 0);
}

TEST_F(TokenBucketTest, TokensAboveSizeAreClampedAtNextRefill) {
    TokenBucket b = limited(10, 30, 50);
    g_now += 100 * ms;
    EXPECT_TRUE(b.tryConsume());
    EXPECT_EQ(b.tokens(), 29);
}

TEST_F(TokenBucketTest, HugeRatesAndLongIdleDoNotOverflow) {
    TokenBucket b = limited(INT32_MAX, INT32_MAX, 0);
    g_now += int64_t(365) * 24 * 3600 * 1000 * ms;
    EXPECT_TRUE(b.tryConsume());
    EXPECT_EQ(b.tokens(), INT32_MAX - 1);
}

// The one sizing rule of the flow and syslog device limiters.
TEST(TokenBucketBurstTest, SizeIsRefillTimesMultiplierSaturated) {
    struct Case {
        int64_t refill, multiplier;
        int32_t size;
    } cases[] = {
        {500, 30, 15000},
        {5, 10, 50},
        {0, 10, 0},                                // refuses everything
        {500, 0, 0},                               // no burst
        {500, -3, 0},                              // a negative multiplier is no burst either
        {300000000, 10, INT32_MAX},                // cut, never wrapped
        {int64_t(UINT32_MAX), 30, INT32_MAX},      // the flow rate's whole range
        {-1, 30, -1},                              // unlimited stays unlimited
        {INT32_MIN, 10, INT32_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokenBucket::burstSize(c.refill, c.multiplier), c.size) << c.refill << " x " << c.multiplier;
    }
    TokenBucket b;
    b.setRefillRate(7);
    b.setTokens(3);
    b.resize(4);
    EXPECT_EQ(b.size(), 28);
    EXPECT_EQ(b.tokens(), 3);
}

}  // namespace
