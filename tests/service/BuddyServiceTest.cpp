// The sibling watch's decisions, tick by tick, against a scripted sibling.

#include "agentlib/core/Config.h"
#include "agentlib/core/StorageVolatile.h"
#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"
#include "service/BuddyService.h"
#include "CapturingLogger.h"
#include "service/EventMessages.h"
#include "service/RecordingEventSink.h"
#include "service/ServiceDescriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the sibling shows on one tick.
struct Sibling {
    bool beat = true;
    bool ping = true;
    int state = kServiceQueryRunning;
    bool repairs = true;
    bool starts = true;
    bool beingRemoved = false;  // a start is refused: the uninstall has begun
};

class ScriptedBuddy : public BuddyService {
public:
    ScriptedBuddy(const ServiceDescriptor& own, const ServiceDescriptor& sibling)
        : BuddyService(own, sibling, kAcceptStop | kAcceptShutdown) {}

    Sibling now;
    bool scriptedUpgrade = true;
    bool upgrade = false;
    std::vector<std::string> asks;

    bool repairBuddyBinary() override {
        asks.push_back("repair");
        return now.repairs;
    }
    bool watchdogNeedsUpgrade() override {
        return scriptedUpgrade ? upgrade : BuddyService::watchdogNeedsUpgrade();
    }

protected:
    bool heartbeat() override { return now.beat; }
    bool siblingPingChanged() override { return now.ping; }
    int querySibling() override { return now.state; }
    int askSiblingStart() override {
        asks.push_back("start");
        if (now.beingRemoved) return kServiceQueryStopped;
        return now.starts ? kServiceQueryRunning : kServiceQueryUnknown;
    }
    int askSiblingStop() override {
        asks.push_back("stop");
        return kServiceQueryStopped;
    }
    int askSiblingContinue() override {
        asks.push_back("continue");
        return kServiceQueryRunning;
    }
};

class BuddyTickTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::global().reset();
        Config::global().addStorage(std::make_shared<StorageVolatile>());
    }
    void TearDown() override { Config::global().reset(); }

    // Runs one tick; the asks and the events (ids) it made.
    std::pair<std::vector<std::string>, std::vector<uint32_t>> tick(ScriptedBuddy& buddy, const Sibling& sibling) {
        buddy.now = sibling;
        buddy.asks.clear();
        const std::size_t before = m_events->events().size();
        buddy.tick();
        std::vector<uint32_t> ids;
        const auto events = m_events->events();
        for (std::size_t i = before; i < events.size(); ++i) ids.push_back(events[i].id);
        return {buddy.asks, ids};
    }

    ServiceTestFolders m_folders;
    TestRegistryRoot m_registry;
    ScopedCapturingLogger m_log;
    ScopedEventRecorder m_events;
};

using Asks = std::vector<std::string>;
using Ids = std::vector<uint32_t>;

constexpr Sibling kHealthy{};
constexpr Sibling kHung{false, true, kServiceQueryRunning, true, true};
constexpr Sibling kStalled{true, false, kServiceQueryRunning, true, true};
constexpr Sibling kStopped{false, true, kServiceQueryStopped, true, true};
constexpr Sibling kStoppedStartFails{false, true, kServiceQueryStopped, true, false};
constexpr Sibling kStoppedRepairFails{false, true, kServiceQueryStopped, false, true};
constexpr Sibling kStoppedBeingRemoved{false, true, kServiceQueryStopped, true, true, true};
constexpr Sibling kPaused{false, true, kServiceQueryPaused, true, true};
constexpr Sibling kMissing{false, true, kServiceQueryUnknown, true, true};

struct Step {
    Sibling sibling;
    Asks asks;
    Ids events;
};

struct Scenario {
    const char* name;
    bool ownIsAgent;
    std::vector<Step> steps;
};

std::vector<Step> repeat(int times, const Step& step) {
    return std::vector<Step>(static_cast<std::size_t>(times), step);
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table = {
        {"FirstHealthyTickWritesNothing", false, {{kHealthy, {}, {}}, {kHealthy, {}, {}}}},
        {"HealthyAfterAProblemWritesOkay",
         false,
         {{kMissing, {}, {WATCHDOG_SERVICE_NOT_INSTALLED}},
          {kHealthy, {}, {WATCHDOG_SERVICE_OKAY}},
          {kHealthy, {}, {}}}},
        {"HungSiblingStoppedOnSecondDeadTickAndAgainWithoutEvent",
         false,
         {{kHealthy, {}, {}},
          {kHung, {}, {}},
          {kHung, {"stop"}, {WATCHDOG_SERVICE_NO_HEARTBEAT}},
          {kHung, {"stop"}, {}},
          {kStopped, {"repair", "start"}, {WATCHDOG_SERVICE_NOT_STARTED}},
          {kHealthy, {}, {WATCHDOG_SERVICE_OKAY}}}},
        {"StalledPingStoppedOnTick120AndCountStartsAgain",
         false,
         join({repeat(119, {kStalled, {}, {}}),
               {{kStalled, {"stop"}, {WATCHDOG_SERVICE_NO_PROGRESS}}},
               repeat(119, {kStalled, {}, {}}),
               {{kStalled, {"stop"}, {}}}})},
        {"StoppedSiblingRepairedAndStartedOnFirstTick",
         true,
         {{kStopped, {"repair", "start"}, {WATCHDOG_SERVICE_NOT_STARTED}}, {kHealthy, {}, {WATCHDOG_SERVICE_OKAY}}}},
        {"FailedStartRetriedEverySecondTick",
         true,
         {{kStoppedStartFails, {"repair", "start"}, {WATCHDOG_SERVICE_NOT_STARTED}},
          {kStoppedStartFails, {}, {}},
          {kStoppedStartFails, {"repair", "start"}, {}},
          {kStoppedStartFails, {}, {}},
          {kStoppedStartFails, {"repair", "start"}, {}}}},
        {"SiblingBeingRemovedIsAskedAgainWithoutAHold",
         true,
         {{kStoppedBeingRemoved, {"repair", "start"}, {WATCHDOG_SERVICE_NOT_STARTED}},
          {kStoppedBeingRemoved, {"repair", "start"}, {}}}},
        {"FailedRepairRetriedEveryThirdTickWithoutStart",
         false,
         {{kStoppedRepairFails, {"repair"}, {WATCHDOG_SERVICE_NOT_STARTED}},
          {kStoppedRepairFails, {}, {}},
          {kStoppedRepairFails, {}, {}},
          {kStoppedRepairFails, {"repair"}, {}},
          {kStoppedRepairFails, {}, {}},
          {kStoppedRepairFails, {}, {}},
          {kStopped, {"repair", "start"}, {}}}},
        {"PausedSiblingContinuedEveryTickWithOneEvent",
         false,
         {{kPaused, {"continue"}, {WATCHDOG_SERVICE_NOT_STARTED}},
          {kPaused, {"continue"}, {}},
          {kPaused, {"continue"}, {}}}},
        {"MissingSiblingReportedOnce",
         false,
         {{kMissing, {}, {WATCHDOG_SERVICE_NOT_INSTALLED}}, {kMissing, {}, {}}, {kMissing, {}, {}}}},
        {"StaleWhileStoppedStillStarts",
         false,
         {{Sibling{true, false, kServiceQueryStopped, true, true}, {"repair", "start"},
           {WATCHDOG_SERVICE_NOT_STARTED}}}},
    };
    return table;
}

class BuddyTickScenarios : public BuddyTickTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BuddyTickScenarios, AsksAndEventsPerTick) {
    const Scenario& scenario = scenarios()[GetParam()];
    ScriptedBuddy buddy(scenario.ownIsAgent ? agentDescriptor : watchdogDescriptor,
                        scenario.ownIsAgent ? watchdogDescriptor : agentDescriptor);
    int n = 0;
    for (const Step& step : scenario.steps) {
        ++n;
        const auto [asks, events] = tick(buddy, step.sibling);
        EXPECT_EQ(asks, step.asks) << "tick " << n;
        EXPECT_EQ(events, step.events) << "tick " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BuddyTickScenarios, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return scenarios()[info.param].name;
                         });

TEST_F(BuddyTickTest, EachFailedStartCountsOnTheSideThatAttemptedIt) {
    for (bool agent : {true, false}) {
        const char* own = agent ? "agent-service-error-count" : "watchdog-service-error-count";
        const char* other = agent ? "watchdog-service-error-count" : "agent-service-error-count";
        setConfigInt(own, 0);
        setConfigInt(other, 0);
        ScriptedBuddy buddy(agent ? agentDescriptor : watchdogDescriptor, agent ? watchdogDescriptor : agentDescriptor);
        for (int i = 0; i < 6; ++i) tick(buddy, kStoppedStartFails);
        EXPECT_EQ(getConfigInt(own), 3) << own;
        EXPECT_EQ(getConfigInt(other), 0) << other;
        // Failed repairs are no failed starts.
        ScriptedBuddy repairing(agent ? agentDescriptor : watchdogDescriptor,
                                agent ? watchdogDescriptor : agentDescriptor);
        for (int i = 0; i < 6; ++i) tick(repairing, kStoppedRepairFails);
        EXPECT_EQ(getConfigInt(own), 3) << own;
        // Nor are starts refused while the sibling is being removed.
        ScriptedBuddy removing(agent ? agentDescriptor : watchdogDescriptor,
                               agent ? watchdogDescriptor : agentDescriptor);
        for (int i = 0; i < 3; ++i) tick(removing, kStoppedBeingRemoved);
        EXPECT_EQ(getConfigInt(own), 3) << own;
    }
}

TEST_F(BuddyTickTest, EventLinesCarryTheirSymbolicNamesAndTheSiblingsPhase) {
    setRegistryDword("agent-init", 4);
    setLogLevel(8);
    ScriptedBuddy buddy(watchdogDescriptor, agentDescriptor);
    tick(buddy, kHung);
    tick(buddy, kHung);
    EXPECT_EQ(m_log->countContaining("WATCHDOG_SERVICE_CHECK KestoAgent init:4"), 2u);
    EXPECT_EQ(m_log->countContaining("WATCHDOG_SERVICE_NO_HEARTBEAT KestoAgent init:4"), 1u);
}

TEST_F(BuddyTickTest, UpgradeOfAHealthyWatchdogRecordsTheVersionAndStopsIt) {
    ScriptedBuddy buddy(agentDescriptor, watchdogDescriptor);
    setRegistryString("kesto-version", "7.1.2");
    buddy.upgrade = true;
    const auto [asks, events] = tick(buddy, kHealthy);
    EXPECT_EQ(asks, Asks{"stop"});
    EXPECT_EQ(events, Ids{UPGRADE_START});
    EXPECT_EQ(getRegistryString("watchdog-upgrade-version"), "7.1.2");
    EXPECT_EQ(m_log->countContaining("UPGRADE_START Kesto Watchdog"), 1u);
    // A dead beat skips the test altogether.
    const auto dead = tick(buddy, kHung);
    EXPECT_EQ(dead.first, Asks{});
}

TEST_F(BuddyTickTest, TickPeriodIsASettingWithTheThirtySecondDefault) {
    EXPECT_EQ(BuddyService::tickPeriodMs(), 30000);
    setConfigInt("WindowsService.sibling-check-interval", 250);
    EXPECT_EQ(BuddyService::tickPeriodMs(), 250);
    setConfigInt("WindowsService.sibling-check-interval", 0);
    EXPECT_GT(BuddyService::tickPeriodMs(), 0);
}

TEST_F(BuddyTickTest, PhasesOfTheHandlersAreWritten) {
    setConfigInt("WindowsService.sibling-check-interval", 100000);
    ScriptedBuddy buddy(agentDescriptor, watchdogDescriptor);
    EXPECT_EQ(getRegistryDword("agent-init"), 0);
    struct Row {
        void (BuddyService::*handler)();
        int phase;
    };
    for (const Row& row : {Row{&BuddyService::OnStart, 4}, Row{&BuddyService::OnPause, 8},
                           Row{&BuddyService::OnContinue, 10}, Row{&BuddyService::OnStop, 6},
                           Row{&BuddyService::OnStart, 4}, Row{&BuddyService::OnShutdown, 12}}) {
        (buddy.*row.handler)();
        EXPECT_EQ(getRegistryDword("agent-init"), row.phase);
    }
}

}  // namespace
