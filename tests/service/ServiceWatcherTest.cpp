#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"
#include "CapturingLogger.h"
#include "service/RecordingEventSink.h"
#include "service/EventLogWriter.h"
#include "service/EventMessages.h"
#include "service/ServiceWatcher.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>

namespace {


class ServiceWatcherTest : public ::testing::Test {
protected:

    // The two counters as a third party sees them.
    std::pair<uint32_t, uint32_t> counters(const ServiceWatcher& watcher) {
        int error = 0;
        auto block = SharedMemoryBlock::open(watcher.blockName(), 8, error);
        if (!block) return {0, 0};
        const auto* slots = static_cast<const uint32_t*>(block->data());
        return {slots[0], slots[1]};
    }
    void setCounters(const ServiceWatcher& watcher, uint32_t creator, uint32_t opener) {
        int error = 0;
        auto block = SharedMemoryBlock::open(watcher.blockName(), 8, error);
        ASSERT_TRUE(block) << error;
        auto* slots = static_cast<uint32_t*>(block->data());
        slots[0] = creator;
        slots[1] = opener;
    }

    ServiceTestFolders m_folders;  // a heartbeat block of this test's own
    TestRegistryRoot m_registry;
    ScopedCapturingLogger m_log;
    ScopedEventRecorder m_events;
    EventLogWriter m_writer{"KestoWatchdog", "agent-init"};
};

TEST(ServiceWatcherCounters, OwnCounterOvertakesASiblingThatKeptUp) {
    struct Case {
        uint32_t own, sibling, next;
    };
    for (const Case& c : std::vector<Case>{{1, 2, 3}, {3, 2, 5}, {8, 7, 10}, {2, 7, 8},
                                           {4294967295u, 4294967295u, 0}, {4294967295u, 3, 1}}) {
        EXPECT_EQ(ServiceWatcher::nextOwnCounter(c.own, c.sibling), c.next) << c.own << " " << c.sibling;
    }
}

TEST_F(ServiceWatcherTest, WatchdogCreatesTheBlockAndTheAgentOpensIt) {
    ServiceWatcher watchdog("KestoWatchdog", "KestoAgent", &m_writer, "agent-ping-watchdog");
    ServiceWatcher agent("KestoAgent", "KestoWatchdog", &m_writer, nullptr);
    EXPECT_TRUE(watchdog.creator());
    EXPECT_FALSE(agent.creator());
    EXPECT_EQ(agent.mappingName(), "KestoWatchdog");
    EXPECT_EQ(watchdog.blockName(), agent.blockName());

    // No creator yet: the opener's beat fails quietly.
    EXPECT_FALSE(agent.beat());
    EXPECT_TRUE(m_events->ids().empty());

    // First creator beat: {1, 2} → own 3, the opener's 2 differs from 0.
    EXPECT_TRUE(watchdog.beat());
    EXPECT_EQ(counters(watchdog), std::make_pair(3u, 2u));
    EXPECT_FALSE(watchdog.beat());
    EXPECT_EQ(counters(watchdog), std::make_pair(5u, 2u));

    EXPECT_TRUE(agent.beat());  // sibling 5 is new to it
    EXPECT_EQ(counters(watchdog), std::make_pair(5u, 6u));
    EXPECT_TRUE(watchdog.beat());
    EXPECT_EQ(m_events->ids(), (std::vector<uint32_t>{WATCHDOG_SERVICE_CREATE_SHARED_MEMORY,
                                                    WATCHDOG_SERVICE_OPEN_SHARED_MEMORY}));
}

TEST_F(ServiceWatcherTest, OpenerAgainstAnIdleCreator) {
    ServiceWatcher watchdog("KestoWatchdog", "KestoAgent", &m_writer, nullptr);
    ASSERT_TRUE(watchdog.open());
    setCounters(watchdog, 7, 3);
    ServiceWatcher agent("KestoAgent", "KestoWatchdog", &m_writer, nullptr);
    EXPECT_TRUE(agent.beat());
    EXPECT_EQ(counters(watchdog).second, 8u);
    EXPECT_FALSE(agent.beat());  // sibling still 7, below own 8
    EXPECT_EQ(counters(watchdog).second, 10u);
}

TEST_F(ServiceWatcherTest, StoppedCreatorLeavesNoBlock) {
    ServiceWatcher agent("KestoAgent", "KestoWatchdog", &m_writer, nullptr);
    {
        ServiceWatcher watchdog("KestoWatchdog", "KestoAgent", &m_writer, nullptr);
        EXPECT_TRUE(watchdog.beat());
        EXPECT_TRUE(agent.beat());
    }
    EXPECT_FALSE(agent.beat());
}

TEST_F(ServiceWatcherTest, BlockLeftByACrashedRunIsReplacedWithALogLine) {
    ServiceWatcher watchdog("KestoWatchdog", "KestoAgent", &m_writer, nullptr);
    int error = 0;
    // What a killed creator leaves: a block nobody removes.
    auto leftover = SharedMemoryBlock::open(watchdog.blockName(), 8, error);
    ASSERT_FALSE(leftover);
    {
        const int fd = ::shm_open(watchdog.blockName().c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 8), 0);
        ::close(fd);
    }
    setCounters(watchdog, 900, 901);
    EXPECT_TRUE(watchdog.beat());
    EXPECT_EQ(counters(watchdog), std::make_pair(3u, 2u));
    EXPECT_EQ(m_log->countContaining("left by an earlier run"), 1u);
}

TEST_F(ServiceWatcherTest, PingValueCountsAsChangedOnlyWhenItMoves) {
    ServiceWatcher noPing("KestoAgent", "KestoWatchdog", &m_writer, nullptr);
    EXPECT_TRUE(noPing.pingChanged());
    EXPECT_TRUE(noPing.pingChanged());

    ServiceWatcher watchdog("KestoWatchdog", "KestoAgent", &m_writer, "agent-ping-watchdog");
    EXPECT_TRUE(watchdog.pingChanged());  // absent reads -1, unlike the initial 0
    EXPECT_FALSE(watchdog.pingChanged());
    ASSERT_TRUE(setRegistryDword("agent-ping-watchdog", 41));
    EXPECT_TRUE(watchdog.pingChanged());
    EXPECT_FALSE(watchdog.pingChanged());
    ASSERT_TRUE(setRegistryDword("agent-ping-watchdog", 42));
    EXPECT_TRUE(watchdog.pingChanged());
}

}  // namespace
