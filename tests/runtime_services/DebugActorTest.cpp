#include <filesystem>
#include <thread>

#include "TempFolder.h"
#include "actor/ManualClockTestSupport.h"
#include "agentlib/runtime_services/AgentDebug.h"
#include "agentlib/core/StorageFsys.h"
#include "agentlib/actor/SystemStats.h"

namespace {

TEST(DebugLevelTest, DebugValueToLogLevel) {
    const std::vector<std::pair<int32_t, std::optional<int>>> table = {
        {-1, 0}, {0, 6}, {1, 7}, {2, 8}, {3, std::nullopt}, {5, std::nullopt}, {-2, std::nullopt},
    };
    for (const auto& [debug, level] : table) {
        EXPECT_EQ(DebugActor::logLevelFor(debug), level) << "debug " << debug;
    }
}

TEST(DebugLevelTest, PerformanceStatsWithoutARecordDoNotFail) {
    auto logger = std::make_shared<CapturingLogger>();
    setMainLogger(logger);
    int saved = logLevel();
    SystemStats::setCurrent(nullptr);
    setLogLevel(6);
    EXPECT_NO_THROW(logPerformanceStats());
    EXPECT_EQ(logger->countContaining("6 No system statistics in this process"), 1u);
    setLogLevel(5);
    logPerformanceStats();
    EXPECT_EQ(logger->lines().size(), 1u);
    setLogLevel(saved);
    setMainLogger(nullptr);
}

// The Debug actor under a clock that moves only when told, with its keys in
// an extra.conf of the test's own.
class DebugActorTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        m_extraConf = m_folder.file("extra.conf");
        m_tablePath = m_folder.file("ActorTable.log");
        writeExtraConf("debug=0\n");
        Config::global().addStorage(std::make_shared<StorageFsys>(m_extraConf));
        startSystemWithManualClock();
        startSentinel();
    }

    void TearDown() override {
        m_debug.reset();
        ManualClockActorTest::TearDown();
    }

    // The debug keys the tests do not vary, then `keys`.
    void writeExtraConf(const std::string& keys) {
        TempFolder::write(m_extraConf, "debug.actor-table-log-path=" + m_tablePath +
                                           "\ndebug.metrics-dump=0\ndebug.validate-heap=0\n" + keys);
    }

    // Creates the Debug actor (as a child of a holder actor) and waits until
    // its preStart is over.
    void createDebug(DebugActor::Periods periods = {}) {
        auto made = std::make_shared<Probe>();
        auto debug = std::make_shared<ActorRef>();
        spawn(scripted([made, debug, periods](ScriptedActor& a) {
                  a.onStart = [made, debug, periods] {
                      *debug = createDebugActor(periods);
                      made->record("made");
                  };
              }),
              "Holder");
        ASSERT_TRUE(made->waitFor("made"));
        m_debug = *debug;
        ASSERT_TRUE(waitIdle(m_debug));
    }

    // One PERIODIC_LOG cycle: the table file is replaced by a stale line and
    // must come back rewritten.
    void runCycle(int64_t periodMs = 30000) {
        TempFolder::write(m_tablePath, "stale\n");
        advance(periodMs);
        auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        for (;;) {
            std::string table = TempFolder::read(m_tablePath);
            if (table.find("stale") == std::string::npos && table.find("end of log") != std::string::npos) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no actor table written";
            std::this_thread::yield();
        }
        ASSERT_TRUE(waitIdle(m_debug));
    }

    static bool waitIdle(const ActorRef& ref) {
        auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (ref->state() != ActorCell::IDLE) {
            if (ref->state() == ActorCell::DEAD || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    void tellDebug(DebugProtobuf_Op op) { m_debug->tell(ActorRef(), DebugActor::debugMessage(op)); }

    TempFolder m_folder;
    std::string m_extraConf;
    std::string m_tablePath;
    ActorRef m_debug;
};

TEST_F(DebugActorTest, PreStartAppliesTheDebugKey) {
    writeExtraConf("debug=1\n");
    Config::global().load();
    createDebug();
    EXPECT_EQ(logLevel(), 7);
    EXPECT_EQ(debugActor(), m_debug);
    EXPECT_EQ(m_debug->name(), "Debug");
    EXPECT_TRUE(SystemStats::current());
}

TEST_F(DebugActorTest, EachCycleReloadsTheConfigurationAndSetsTheLevel) {
    createDebug();
    EXPECT_EQ(logLevel(), 6);
    writeExtraConf("debug=2\n");
    runCycle();
    EXPECT_EQ(logLevel(), 8);
    writeExtraConf("debug=-1\n");
    runCycle();
    EXPECT_EQ(logLevel(), 0);
}

TEST_F(DebugActorTest, TheCyclePeriodIsInjectable) {
    DebugActor::Periods periods;
    periods.actorTablePeriod = 1000;
    createDebug(periods);
    writeExtraConf("debug=1\n");
    runCycle(1000);
    EXPECT_EQ(logLevel(), 7);
    writeExtraConf("debug=0\n");
    runCycle(1000);
    EXPECT_EQ(logLevel(), 6);
}

TEST_F(DebugActorTest, DebugAboveZeroAlsoDumpsTheWholeTableToTheMainLog) {
    createDebug();
    writeExtraConf("debug=1\n");
    runCycle();
    EXPECT_EQ(logLevel(), 7);
    size_t dumps = m_logger->countContaining("extant actors");
    EXPECT_EQ(dumps, 1u);
    // 5 names no level: the level stays, the table goes on.
    writeExtraConf("debug=5\n");
    runCycle();
    EXPECT_EQ(logLevel(), 7);
    EXPECT_EQ(m_logger->countContaining("extant actors"), dumps + 1);
    writeExtraConf("debug=0\n");
    runCycle();
    EXPECT_EQ(logLevel(), 6);
    EXPECT_EQ(m_logger->countContaining("extant actors"), dumps + 1);
}

TEST_F(DebugActorTest, TheActorTableFileHoldsOnlyTheLatestNonIdleTable) {
    createDebug();
    runCycle();
    runCycle();
    std::string table = TempFolder::read(m_tablePath);
    EXPECT_EQ(table.find(m_tablePath + " begins"), table.rfind(m_tablePath + " begins"));
    EXPECT_NE(table.find("(showing only non-idle actors)"), std::string::npos);
    EXPECT_NE(table.find(nameOf(m_debug)), std::string::npos);
    EXPECT_EQ(table.find(" IDLE"), std::string::npos);
}

TEST_F(DebugActorTest, ARemovedDebugKeyKeepsTheLevelAndTheProcess) {
    createDebug();
    writeExtraConf("debug=1\n");
    runCycle();
    ASSERT_EQ(logLevel(), 7);
    writeExtraConf("");
    runCycle();
    runCycle();
    EXPECT_EQ(logLevel(), 7);
    EXPECT_NE(m_debug->state(), ActorCell::DEAD);
    EXPECT_EQ(m_logger->countContaining("Cannot read configuration key debug ("), 1u);
}

TEST_F(DebugActorTest, ADebugValueThatIsNoNumberKeepsTheLevelAndTheProcess) {
    createDebug();
    writeExtraConf("debug=2\n");
    runCycle();
    writeExtraConf("debug=verbose\n");
    runCycle();
    EXPECT_EQ(logLevel(), 8);
    EXPECT_NE(m_debug->state(), ActorCell::DEAD);
    EXPECT_EQ(m_logger->countContaining("Cannot read configuration key debug (StorageException: "), 1u);
    // Mended: read again, and the line may come again for a new error.
    writeExtraConf("debug=0\n");
    runCycle();
    EXPECT_EQ(logLevel(), 6);
}

TEST_F(DebugActorTest, AnUnknownCrashRequestIsOnlyLogged) {
    writeExtraConf("xxxcrash=sometimes\n");
    Config::global().load();
    createDebug();
    tellDebug(DebugProtobuf_Op_PERIODIC_LOG_STOP);
    ASSERT_TRUE(m_logger->waitForLine("3 Found xxxcrash[sometimes]: attempting intentional crash"));
    ASSERT_TRUE(waitIdle(m_debug));
    EXPECT_NE(m_debug->state(), ActorCell::DEAD);
}

TEST_F(DebugActorTest, NoCrashRequestNoLine) {
    createDebug();
    tellDebug(DebugProtobuf_Op_PERIODIC_LOG_STOP);
    runCycle();
    EXPECT_EQ(m_logger->countContaining("xxxcrash"), 0u);
    EXPECT_EQ(m_logger->countContaining("Cannot read configuration key"), 0u);
}

TEST_F(DebugActorTest, AnActorAssertionRequestEndsOnlyTheDebugActor) {
    writeExtraConf("xxxcrash=actorAssert\n");
    Config::global().load();
    createDebug();
    tellDebug(DebugProtobuf_Op_LOG_ACTORS);
    ActorCell::awaitTermination(m_debug);
    EXPECT_EQ(m_logger->countContaining("Actor " + nameOf(m_debug) +
                                        " aborted: Actor Assertion [false] failed at AgentDebug:62"),
              1u);
}

TEST_F(DebugActorTest, MetricsTicksSampleAndLogWhenAsked) {
    writeExtraConf("debug.metrics-dump=1\n");
    Config::global().load();
    createDebug();
    advance(5000);
    ASSERT_TRUE(m_logger->waitForLine("6 Processor arch="));
    SystemStats::Values values = SystemStats::current()->values();
    EXPECT_GT(values.m_numActors, 0);
    EXPECT_GE(values.m_numActorsHiWatermark, values.m_numActors);
}

TEST_F(DebugActorTest, HeapChecksAreLoggedWhenAsked) {
    writeExtraConf("debug.validate-heap=1\n");
    Config::global().load();
    createDebug();
    advance(900000);
    EXPECT_TRUE(m_logger->waitForLine("6 Validating heap state"));
}

TEST_F(DebugActorTest, PeriodicLogStartPutsTheWholeTableInTheMainLog) {
    createDebug();
    // With no `debug` key the cycle cannot override the request.
    writeExtraConf("");
    startPeriodicDebugLog();
    runCycle();
    EXPECT_GE(m_logger->countContaining("extant actors;"), 1u);
    stopPeriodicDebugLog();
    size_t dumps = m_logger->countContaining("extant actors;");
    runCycle();
    EXPECT_EQ(m_logger->countContaining("extant actors;"), dumps);
}

}  // namespace
