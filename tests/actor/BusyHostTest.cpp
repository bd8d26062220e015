#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agentlib/actor/BusyHost.h"

namespace {

using Clock = std::chrono::steady_clock;

// Looking is paused only by looks that lost the processor for longer than a
// quick look ever takes, two of them close together, and then for every
// waiter of the process; on its own the pause ends.
TEST(BusyHostTest, TwoSlowLooksCloseTogetherPauseLookingForAWhile) {
    forgetSlowLooks();
    const Clock::time_point now = Clock::now();
    ASSERT_TRUE(lookingPays());
    EXPECT_FALSE(lookWasSlow(now, now + kSlowLook));
    EXPECT_TRUE(lookingPays());
    const auto slow = kSlowLook + std::chrono::microseconds(1);
    EXPECT_TRUE(lookWasSlow(now, now + slow));
    EXPECT_TRUE(lookingPays()) << "one slow look alone may be an interrupt";
    EXPECT_TRUE(lookWasSlow(now, now + slow));
    EXPECT_FALSE(lookingPays());
    const auto resumed = Clock::now() + kLookingPausedFor * 20;
    while (!lookingPays() && Clock::now() < resumed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(lookingPays());
}

TEST(BusyHostTest, SlowLooksFarApartDoNotPauseLooking) {
    forgetSlowLooks();
    noteSlowLook();
    std::this_thread::sleep_for(kSlowLooksTogether * 2);
    noteSlowLook();
    EXPECT_TRUE(lookingPays());
}

}  // namespace
