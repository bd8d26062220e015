#pragma once
// Tests that open more sockets than the default soft limit of 1024 allows.

#include <gtest/gtest.h>
#include <sys/resource.h>

// Raises the soft descriptor limit to `needed`, or skips the test when the
// hard limit is lower. The caller returns when the test is skipped or failed.
inline void raiseDescriptorLimitOrSkip(rlim_t needed) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= needed) return;
    if (limit.rlim_max < needed) GTEST_SKIP() << "hard descriptor limit below " << needed;
    limit.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}
