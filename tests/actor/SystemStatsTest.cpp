#include <gtest/gtest.h>

#include <filesystem>

#include "TempFolder.h"
#include "agentlib/actor/SystemStats.h"

namespace {

// A /proc of the test's own.
class SystemStatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_proc.path() / "self");
        writeStat(1000, 800);
        TempFolder::write(m_proc.file("meminfo"),
                          "MemTotal:        8000 kB\nMemFree:          100 kB\nMemAvailable:     3000 kB\n"
                          "CommitLimit:     9000 kB\nCommitted_AS:     4000 kB\n");
        TempFolder::write(m_proc.file("self/status"),
                          "Name:\ttest\nVmRSS:\t     300 kB\nRssAnon:\t     200 kB\nVmSwap:\t      10 kB\n");
    }

    // user nice system idle iowait irq softirq steal guest guest_nice
    void writeStat(uint64_t total, uint64_t idle) {
        uint64_t busy = total - idle;
        TempFolder::write(m_proc.file("stat"), "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                                   " 0 0 0 0 7 7\ncpu0 1 2 3 4\nintr 5\n");
    }

    TempFolder m_proc;
};

TEST_F(SystemStatsTest, MemoryComesFromMeminfoAndTheProcessStatus) {
    SystemStats stats(m_proc.path().string());
    SystemStats::Values v = stats.values();
    EXPECT_EQ(v.totalPhysMem, 8000u * 1024);
    EXPECT_EQ(v.physMemUsed, 5000u * 1024);
    EXPECT_EQ(v.totalVirtualMem, 9000u * 1024);
    EXPECT_EQ(v.virtualMemUsed, 4000u * 1024);
    EXPECT_EQ(v.physMemUsedByMe, 300u * 1024);
    EXPECT_EQ(v.virtualMemUsedByMe, 210u * 1024);
    EXPECT_GT(v.numProcessors, 0);
    EXPECT_EQ(v.cpuTotal, 0.0);  // the first sample is only the baseline
}

TEST_F(SystemStatsTest, ProcessorUseCoversTheTimeSinceThePreviousSample) {
    SystemStats stats(m_proc.path().string());
    writeStat(2000, 1600);  // 1000 more ticks, 800 of them idle
    stats.update();
    EXPECT_DOUBLE_EQ(stats.values().cpuTotal, 20.0);
    writeStat(2000, 1600);  // no time passed: the previous value stays
    stats.update();
    EXPECT_DOUBLE_EQ(stats.values().cpuTotal, 20.0);
}

TEST_F(SystemStatsTest, CountsRaiseTheirHighWaterMarksOnly) {
    SystemStats stats(m_proc.path().string());
    stats.update();
    SystemStats::Values first = stats.values();
    EXPECT_GE(first.m_numMsgHiWatermark, first.m_numMsg);
    EXPECT_GE(first.m_numActorsHiWatermark, first.m_numActors);
    EXPECT_GT(first.lastCPU, 116444736000000000ULL);  // after 1970 in the 1601-based count
}

TEST_F(SystemStatsTest, TheLineHasEveryLabelInOrder) {
    SystemStats stats(m_proc.path().string());
    std::string line = stats.toString();
    const char* labels[] = {"Processor arch=", "; Processor type=", "; m_numActors=", "; m_numActorsHiWatermark=",
                            "; m_numMsg=", "; m_numMsgHiWatermark=", "; numProcessors=", "; cpuTotal=",
                            "; lastCPU=", "; lastSysCPU=", "; lastUserCPU=", "; totalVirtualMem=",
                            "; virtualMemUsed=", "; totalPhysMem=", "; physMemUsed=", "; virtualMemUsedByMe=",
                            "; physMemUsedByMe="};
    size_t at = 0;
    for (const char* label : labels) {
        size_t found = line.find(label, at);
        ASSERT_NE(found, std::string::npos) << label << " in " << line;
        at = found + 1;
    }
    EXPECT_EQ(line.rfind("Processor arch=", 0), 0u);
    EXPECT_NE(line.find("; totalPhysMem=8192000;"), std::string::npos);
}

TEST(SystemStatsParseTest, CpuLineAndMeminfoEdgeCases) {
    uint64_t total = 0;
    uint64_t idle = 0;
    EXPECT_FALSE(SystemStats::parseCpuLine("cpu0 1 2 3 4\n", total, idle));
    EXPECT_FALSE(SystemStats::parseCpuLine("cpu  1 2\n", total, idle));
    ASSERT_TRUE(SystemStats::parseCpuLine("cpu  1 2 3 4 5 6 7 8 100 100\n", total, idle));
    EXPECT_EQ(total, 36u);  // guest time is already in user and nice
    EXPECT_EQ(idle, 9u);
    EXPECT_EQ(SystemStats::meminfoBytes("MemTotal: 12 kB\n", "MemTotal"), 12u * 1024);
    EXPECT_EQ(SystemStats::meminfoBytes("MemTotalX: 12 kB\n", "MemTotal"), 0u);
    EXPECT_EQ(SystemStats::meminfoBytes("Threads: 7\n", "Threads"), 7u);
    EXPECT_EQ(SystemStats::meminfoBytes("", "MemTotal"), 0u);
}

}  // namespace
