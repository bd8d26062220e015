#include "platform/ProcessCounters.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(ProcessCounters, ParsesStatTimesAfterTheLastParenthesis) {
    uint64_t user = 0, system = 0;
    const std::string stat =
        "4242 (Kesto (svc) x) S 1 4242 4242 0 -1 4194560 1234 0 0 0 731 129 0 0 20 0 9 0 100 200 300";
    ASSERT_TRUE(ProcessCounters::parseStatTimes(stat, user, system));
    EXPECT_EQ(user, 731u);
    EXPECT_EQ(system, 129u);

    EXPECT_FALSE(ProcessCounters::parseStatTimes("", user, system));
    EXPECT_FALSE(ProcessCounters::parseStatTimes("1 (x) S 1 2 3", user, system));
    EXPECT_FALSE(ProcessCounters::parseStatTimes("1 (x) S 1 1 1 0 -1 0 0 0 0 0 7x 1", user, system));
}

TEST(ProcessCounters, ReadsStatusValuesInBytes) {
    const std::string status = "Name:\tKestoService\nVmRSS:\t   2048 kB\nRssAnon:\t 1024 kB\nThreads:\t7\nVmSwap:\tjunk kB\n";
    EXPECT_EQ(ProcessCounters::statusValue(status, "VmRSS"), 2048 * 1024);
    EXPECT_EQ(ProcessCounters::statusValue(status, "RssAnon"), 1024 * 1024);
    EXPECT_EQ(ProcessCounters::statusValue(status, "Threads"), 7);
    EXPECT_EQ(ProcessCounters::statusValue(status, "VmSwap"), std::nullopt);
    EXPECT_EQ(ProcessCounters::statusValue(status, "VmData"), std::nullopt);
    // A name that only begins another name does not match it.
    EXPECT_EQ(ProcessCounters::statusValue(status, "Vm"), std::nullopt);
}

TEST(ProcessCounters, ProcessorPercentOfOneProcessor) {
    struct Case {
        uint64_t ticks;
        long perSecond;
        int64_t wallMicros;
        std::optional<int64_t> percent;
    };
    const std::vector<Case> cases = {
        {50, 100, 1'000'000, 50},   {250, 100, 1'000'000, 250},  {0, 100, 10'000'000, 0},
        {1, 100, 3'000'000, 0},     {300, 100, 10'000'000, 30},  {5, 100, 0, std::nullopt},
        {5, 0, 1'000'000, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessCounters::cpuPercent(c.ticks, c.perSecond, c.wallMicros), c.percent)
            << c.ticks << " ticks over " << c.wallMicros << " us";
    }
}

TEST(ProcessCounters, SamplesThisProcess) {
    int64_t now = 0;
    ProcessCounters counters("/proc/self", [&now] { return now; });
    now += 1'000'000;
    const int fd = open("/dev/null", O_RDONLY);
    const ProcessSample sample = counters.collect();
    close(fd);
    ASSERT_TRUE(sample.userPercent.has_value());
    ASSERT_TRUE(sample.systemPercent.has_value());
    EXPECT_GE(*sample.userPercent, 0);
    ASSERT_TRUE(sample.workingSetBytes.has_value());
    EXPECT_GT(*sample.workingSetBytes, 0);
    ASSERT_TRUE(sample.privateBytes.has_value());
    EXPECT_GT(*sample.privateBytes, 0);
    ASSERT_TRUE(sample.threadCount.has_value());
    EXPECT_GE(*sample.threadCount, 1);
    ASSERT_TRUE(sample.handleCount.has_value());
    EXPECT_GE(*sample.handleCount, 4);
}

TEST(ProcessCounters, MissingProcessLeavesEveryCounterEmpty) {
    ProcessCounters counters("/proc/nonexistent-process");
    const ProcessSample sample = counters.collect();
    EXPECT_FALSE(sample.userPercent || sample.systemPercent || sample.privateBytes || sample.workingSetBytes ||
                 sample.handleCount || sample.threadCount);
}

}  // namespace
