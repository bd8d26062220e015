// The agent's performance report: the interval since the previous report,
// the six counters from the process's /proc folder (a fixture the test
// rewrites, with a clock the test moves), and what is left out when a
// counter or the whole source cannot be read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "actor/ActorTestSupport.h"
#include "agentlib/health/PerformanceStatsImpl.h"
#include "TempFolder.h"

namespace {

std::string statLine(uint64_t user, uint64_t system, int threads) {
    return "77 (KestoAgentService) S 1 77 77 0 -1 4194560 10 0 0 0 " + std::to_string(user) + " " +
           std::to_string(system) + " 0 0 20 0 " + std::to_string(threads) + " 0 5000 1000 200\n";
}

class PerformanceStatsTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        m_self = m_folder.path() / "self";
        std::filesystem::create_directories(m_self / "fd");
        for (int i = 0; i < 5; ++i) TempFolder::write((m_self / "fd" / std::to_string(i)).string(), "");
        process(100, 20, 8, 3000, 5000);
    }

    void process(uint64_t user, uint64_t system, int threads, int anonKb, int rssKb) {
        TempFolder::write((m_self / "stat").string(), statLine(user, system, threads));
        TempFolder::write((m_self / "status").string(), "VmRSS:\t" + std::to_string(rssKb) + " kB\nRssAnon:\t" +
                                                            std::to_string(anonKb) + " kB\nVmSwap:\t0 kB\n");
    }

    PerfCounterQuery::Sources sources() {
        PerfCounterQuery::Sources s;
        s.procRoot = m_folder.path().string();
        s.clockMicros = [this] { return m_now; };
        s.processFolder = [this](const std::string&) { return std::optional<std::string>(m_self.string()); };
        s.ticksPerSecond = 100;
        return s;
    }

    static const PerformanceReport& reportOf(const MessagePtr& message) { return message->v1().gate().performance(); }

    TempFolder m_folder;
    std::filesystem::path m_self;
    int64_t m_now = 5'000'000;
};

TEST_F(PerformanceStatsTest, EachReportCoversTheTimeSinceThePreviousOne) {
    PerformanceStatsImpl stats(sources());
    m_now += 2'500'000;
    process(300, 60, 9, 4000, 6000);
    const MessagePtr first = stats.makeReport();
    EXPECT_EQ(first->id, 0);
    EXPECT_EQ(first->ctx.gate_session().id(), 0);
    const PerformanceReport& report = reportOf(first);
    EXPECT_EQ(report.interval_ms(), 2500);
    // 200 user and 40 system ticks in 2.5 s at 100 ticks/s: percentages of one processor.
    EXPECT_EQ(report.user_cpu_ms(), 80);
    EXPECT_EQ(report.system_cpu_ms(), 16);
    EXPECT_EQ(report.private_memory(), 4000 * 1024);
    EXPECT_EQ(report.working_memory(), 6000 * 1024);
    EXPECT_EQ(report.fds(), 5);
    EXPECT_EQ(report.threads(), 9);

    // Ten seconds later; the process used two processors' worth of user time.
    m_now += 10'000'000;
    process(2300, 60, 9, 4000, 6000);
    const PerformanceReport second = reportOf(stats.makeReport());
    EXPECT_EQ(second.interval_ms(), 10000);
    EXPECT_EQ(second.user_cpu_ms(), 200);
    EXPECT_EQ(second.system_cpu_ms(), 0);

    // A counter without a value is missing from that report only.
    m_now += 1'000'000;
    TempFolder::write((m_self / "status").string(), "VmRSS:\tjunk\n");
    const PerformanceReport third = reportOf(stats.makeReport());
    EXPECT_EQ(third.interval_ms(), 1000);
    EXPECT_FALSE(third.has_working_memory());
    EXPECT_FALSE(third.has_private_memory());
    EXPECT_TRUE(third.has_threads());
    EXPECT_TRUE(third.has_user_cpu_ms());
}

TEST_F(PerformanceStatsTest, WithoutASourceEveryReportCarriesTheIntervalOnly) {
    PerfCounterQuery::Sources missing = sources();
    missing.procRoot = (m_folder.path() / "absent").string();
    PerformanceStatsImpl stats(missing);
    EXPECT_EQ(m_logger->countContaining("4 PdhOpenQuery: 0x"), 1u);
    for (int i = 0; i < 2; ++i) {
        m_now += 10'000'000;
        const PerformanceReport report = reportOf(stats.makeReport());
        EXPECT_EQ(report.interval_ms(), 10000);
        EXPECT_FALSE(report.has_user_cpu_ms() || report.has_system_cpu_ms() || report.has_private_memory() ||
                     report.has_working_memory() || report.has_fds() || report.has_threads());
    }
    EXPECT_EQ(m_logger->countContaining("PdhOpenQuery"), 1u);
}

TEST_F(PerformanceStatsTest, ThisProcessHasAllSixCounters) {
    PerformanceStatsImpl stats;
    const PerformanceReport report = reportOf(stats.makeReport());
    EXPECT_TRUE(report.has_interval_ms());
    EXPECT_TRUE(report.has_user_cpu_ms());
    EXPECT_TRUE(report.has_system_cpu_ms());
    EXPECT_GT(report.private_memory(), 0);
    EXPECT_GT(report.working_memory(), 0);
    EXPECT_GE(report.fds(), 3);
    EXPECT_GE(report.threads(), 1);
}

} // namespace
