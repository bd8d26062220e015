// The release manager's modes, tries and timers with attempts the test
// completes itself, on a manual clock; the process exit is recorded. Also
// the withdrawn upgrade (completed after "don't upgrade"), which puts the
// previous release back, and the reserve cycle's metrics.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "actor/ManualClockTestSupport.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/FileOperations.h"
#include "TempFolder.h"
#include "net/SessionTestSupport.h"
#include "release/ReleaseManagerFakes.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRetryMs = 600000;

class ReleaseManagerTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        m_install = m_folder.path().string();
        setKey("install-dir", m_install);
        setKey("DiskReserve.max-bytes", "0");
        setKey("build-version", "1.0");
        setKey("ReleaseManager.upgrade-tries", "4");
        setKey("ReleaseManager.upgrade-retry-ms", std::to_string(kRetryMs));
        setKey("ReleaseManager.upgrade-poll-ms", std::to_string(kRetryMs));
        setKey("ReleaseManager.use-symlinks", "1");
        setKey("HealthMonitor.health-report-period-ms", "30000");
        setLogLevel(7);
    }
    void TearDown() override {
        for (size_t i = 0; i < m_record->attemptCount(); ++i) m_record->attempt(i)->complete(failure("test over"));
        m_record->attempts.clear();
        if (HasFailure()) {
            for (const std::string& line : m_logger->lines()) std::cerr << line.substr(0, 200) << "\n";
        }
        if (m_manager) stopAndWait(m_manager);
        if (m_requester) stopAndWait(m_requester);
        m_manager.reset();
        m_requester.reset();
        m_inbox->clear();
        ManualClockActorTest::TearDown();
    }

    void start() {
        startSystemWithManualClock();
        startSentinel();
        m_requester = spawn(scripted([inbox = m_inbox](ScriptedActor& actor) {
                                actor.onMessage = [inbox](const MessagePtr& m) { inbox->put({m, Actor::sender()}); };
                            }),
                            "Requester");
        m_manager = spawn(RecordingReleaseManager::props(m_record, RecordingReleaseManager::Attempts::Scripted),
                          "ReleaseManager");
    }

    void request(ReleaseManagerMessage::Request request, const std::string& version = "2.0") {
        const std::string url = "https://r.example";
        m_manager->tell(m_requester, releaseManagerRequest(request, &url, &version));
    }
    static MessagePtr failure(const std::string& text) { return std::make_shared<FailureMessage>(text); }
    static MessagePtr success() {
        auto message = newMessage(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_internal();
        return message;
    }
    // Ends attempt `index` with a failure and, unless the manager gives up
    // with it, waits until the manager has armed its next try.
    void fail(size_t index, bool retried = true) {
        ASSERT_TRUE(m_record->events.waitFor("attempt 2.0", index + 1));
        const size_t armed = m_record->events.count("armed");
        m_record->attempt(index)->complete(failure("download broke"));
        if (retried) {
            ASSERT_TRUE(m_record->events.waitFor("armed", armed + 1));
        } else {
            ASSERT_TRUE(m_inbox->take(isResponse(ReleaseManagerMessage::CANT_UPGRADE)).message);
        }
    }
    // Waits until a MAY_UPGRADE (or a retry) has armed its timer.
    void awaitArmed(size_t times) { ASSERT_TRUE(m_record->events.waitFor("armed", times)); }
    static std::function<bool(const Message&)> isResponse(ReleaseManagerMessage::Response response) {
        return [response](const Message& m) {
            return m.v1().internal().has_release_manager() && m.v1().internal().release_manager().response() == response;
        };
    }

    TempFolder m_folder;
    std::string m_install;
    std::shared_ptr<ManagerRecord> m_record = std::make_shared<ManagerRecord>();
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    ActorRef m_manager;
    ActorRef m_requester;
};

TEST_F(ReleaseManagerTest, ADemandedUpgradeTriesFourTimesThenGivesUp) {
    start();
    request(ReleaseManagerMessage::MUST_UPGRADE);
    for (size_t i = 0; i < 4; ++i) {
        fail(i, i < 3);
        if (i == 3) break;
        advance(kRetryMs - 1);
        EXPECT_EQ(m_record->attemptCount(), i + 1) << "retry " << i << " came early";
        advance(1);
    }
    advance(kRetryMs * 3);
    EXPECT_EQ(m_record->attemptCount(), 4u);
    EXPECT_EQ(m_logger->countContaining("4 upgrade failed: download broke"), 4u);
}

TEST_F(ReleaseManagerTest, OneTryOrFewerGivesUpAfterTheFirstFailure) {
    for (const char* tries : {"1", "0", "-3"}) {
        SCOPED_TRACE(tries);
        setKey("ReleaseManager.upgrade-tries", tries);
        if (!m_manager) start();
        const size_t before = m_record->attemptCount();
        request(ReleaseManagerMessage::MUST_UPGRADE);
        fail(before, false);
        advance(kRetryMs);
        EXPECT_EQ(m_record->attemptCount(), before + 1);
    }
}

TEST_F(ReleaseManagerTest, APermittedUpgradeWaitsForThePollAndRepeatsForEver) {
    start();
    request(ReleaseManagerMessage::MAY_UPGRADE);
    awaitArmed(1);
    advance(kRetryMs - 1);
    EXPECT_EQ(m_record->attemptCount(), 0u);
    for (size_t i = 0; i < 6; ++i) {
        advance(i == 0 ? 1 : kRetryMs);
        fail(i);
    }
    EXPECT_EQ(m_inbox->count(isResponse(ReleaseManagerMessage::CANT_UPGRADE)), 0u);
}

TEST_F(ReleaseManagerTest, ASuccessfulDemandedOrPermittedAttemptExits41) {
    start();
    request(ReleaseManagerMessage::MUST_UPGRADE);
    ASSERT_TRUE(m_record->events.waitFor("attempt 2.0"));
    m_record->attempt(0)->complete(success());
    ASSERT_TRUE(m_record->events.waitFor("exit 41"));
    EXPECT_EQ(m_logger->countContaining("6 upgrade complete -- restarting"), 1u);
}

TEST_F(ReleaseManagerTest, ASecondDemandDuringAnAttemptRestoresTheTriesButStartsNothing) {
    setKey("ReleaseManager.upgrade-tries", "2");
    start();
    request(ReleaseManagerMessage::MUST_UPGRADE);
    fail(0);
    advance(kRetryMs);
    ASSERT_TRUE(m_record->events.waitFor("attempt 2.0", 2));
    request(ReleaseManagerMessage::MUST_UPGRADE);
    request(ReleaseManagerMessage::MUST_UPGRADE);
    advance(0);
    EXPECT_EQ(m_record->attemptCount(), 2u);
    // Two tries again: this failure is retried, not given up.
    fail(1);
    advance(kRetryMs);
    ASSERT_TRUE(m_record->events.waitFor("attempt 2.0", 3));
    EXPECT_EQ(m_inbox->count(isResponse(ReleaseManagerMessage::CANT_UPGRADE)), 0u);
}

TEST_F(ReleaseManagerTest, AWithdrawnUpgradeThatCompletesPutsThePreviousReleaseBack) {
    const std::string link = m_install + "/KestoAgentService";
    fs::create_directories(m_install + "/KestoService-1.0");
    fs::create_directories(m_install + "/KestoService-2.0");
    TempFolder::write(m_install + "/KestoService-1.0/KestoService", "one");
    TempFolder::write(m_install + "/KestoService-2.0/KestoService", "two");
    start();
    request(ReleaseManagerMessage::MUST_UPGRADE);
    ASSERT_TRUE(m_record->events.waitFor("attempt 2.0"));
    request(ReleaseManagerMessage::DONT_UPGRADE);
    ASSERT_TRUE(m_inbox->take(isResponse(ReleaseManagerMessage::WONT_UPGRADE)).message);
    // What the attempt did to the link meanwhile.
    createSymlink(m_install + "/KestoService-1.0/KestoService", link + ".old");
    createSymlink(m_install + "/KestoService-2.0/KestoService", link);
    m_record->attempt(0)->complete(success());
    ASSERT_TRUE(m_logger->waitForLine("6 upgrade complete but not restarting"));
    ASSERT_TRUE(m_logger->waitForLine("upgrade withdrawn: restored"));
    EXPECT_EQ(readLink(link), m_install + "/KestoService-1.0/KestoService");
    EXPECT_FALSE(fs::exists(fs::symlink_status(link + ".old")));
    EXPECT_EQ(m_record->events.count("exit 41"), 0u);
    // The attempt is over: the next demand gets one.
    request(ReleaseManagerMessage::MUST_UPGRADE, "3.0");
    ASSERT_TRUE(m_record->events.waitFor("attempt 3.0"));
}

TEST_F(ReleaseManagerTest, WithoutAVersionEveryAttemptFails) {
    setKey("ReleaseManager.upgrade-tries", "1");
    start();
    request(ReleaseManagerMessage::MUST_UPGRADE, "");
    ASSERT_TRUE(m_inbox->take(isResponse(ReleaseManagerMessage::CANT_UPGRADE)).message);
    EXPECT_EQ(m_logger->countContaining("4 upgrade failed: unimplemented"), 1u);
    EXPECT_EQ(m_record->attemptCount(), 0u);
}

TEST_F(ReleaseManagerTest, AnUnknownRequestEndsTheReleaseManager) {
    start();
    request(ReleaseManagerMessage::TRY_UPGRADE);
    ActorCell::awaitTermination(m_manager);
    EXPECT_EQ(m_logger->countContaining("unexpected message: "), 1u);
    m_manager.reset();
}

TEST_F(ReleaseManagerTest, TheReserveIsKeptAtItsSizeAndReportedEachInterval) {
    setKey("DiskReserve.max-bytes", "1048576");
    setKey("HealthMonitor.health-report-period-ms", "2000");
    startSystemWithManualClock();
    startSentinel();
    auto health = std::make_shared<Inbox>();
    ActorRef healthActor = spawn(scripted([health](ScriptedActor& actor) {
                                     actor.onMessage = [health](const MessagePtr& m) { health->put({m, Actor::sender()}); };
                                 }),
                                 "Health");
    m_manager = spawn(RecordingReleaseManager::props(m_record, RecordingReleaseManager::Attempts::Scripted, healthActor),
                      "ReleaseManager");
    auto metric = [](HealthMetric::HealthMetricType type, double value) {
        return [type, value](const Message& m) {
            return m.v1().health().has_health_metric() && m.v1().health().health_metric().type() == type &&
                   m.v1().health().health_metric().value() == value;
        };
    };
    // The first check finds no file; its resize makes it.
    ASSERT_TRUE(health->take(metric(HealthMetric::DISK_RESERVE_SIZE_BYTES, 0)).message);
    ASSERT_TRUE(health->take(metric(HealthMetric::DISK_RESERVE_USED_BYTES, 1048576)).message);
    ASSERT_TRUE(m_record->events.waitFor("reserve checked"));
    EXPECT_EQ(m_logger->countContaining("Disk reserve resized: 1048576/1048576 bytes"), 1u);
    // The next check is armed once the resize's result is handled.
    for (int i = 0; i < 100000 && health->count(metric(HealthMetric::DISK_RESERVE_USED_BYTES, 0)) == 0; ++i) {
        advance(1000);
    }
    ASSERT_TRUE(health->take(metric(HealthMetric::DISK_RESERVE_SIZE_BYTES, 1048576)).message);
    ASSERT_TRUE(health->take(metric(HealthMetric::DISK_RESERVE_USED_BYTES, 0)).message);
    EXPECT_EQ(fs::file_size(m_install + "/KestoAgentService-reserve.txt"), 1048576u);
    stopAndWait(healthActor);
    health->clear();
}

}  // namespace
