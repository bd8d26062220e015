#include <gtest/gtest.h>

#include <chrono>

#include "agentlib/actor/BusyHost.h"

namespace {

using Clock = std::chrono::steady_clock;

// Looking is paused only by a look that lost the processor for longer than
// a quick look ever takes, and then for every waiter of the process.
TEST(BusyHostTest, OnlyASlowLookPausesLooking) {
    const Clock::time_point now = Clock::now();
    ASSERT_TRUE(lookingPays());
    EXPECT_FALSE(lookWasSlow(now, now + kSlowLook));
    EXPECT_TRUE(lookingPays());
    EXPECT_TRUE(lookWasSlow(now, now + kSlowLook + std::chrono::microseconds(1)));
    EXPECT_FALSE(lookingPays());
}

}  // namespace
