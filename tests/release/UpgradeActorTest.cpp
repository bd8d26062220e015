// The upgrader between the cloud's request and a recording release manager,
// on a manual clock: the running version, the go-ahead with its registry
// record, the postponements while the watchdog is upgraded, the answers of
// the release manager and the refused older request forms.

#include <gtest/gtest.h>

#include <iostream>
#include <source_location>
#include <string>

#include "actor/InboxActor.h"
#include "actor/ManualClockTestSupport.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/release/UpgradeActor.h"
#include "TempFolder.h"
#include "release/ReleaseManagerFakes.h"

// The older request forms are deprecated in the schema; the cloud may still send them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Echoes test messages to their sender, so that a test knows that every
// message told to the upgrader before has been handled.
class EchoingUpgrader : public UpgradeActor {
public:
    using UpgradeActor::receive;
    void receive(const TestProtobuf& test) override { tell(sender(), testMessage(test.value()), self()); }
    static Props props() {
        return Props([]() -> Actor* { return new EchoingUpgrader(); });
    }
};

MessagePtr versionRequest(const std::string& version, const std::string& url) {
    auto message = newMessage(0);
    message->ctx.mutable_gate_session()->set_id(0);
    GetVersionSourceMsg* request = message->protocol.mutable_v1()->mutable_gate()->mutable_get_version_source();
    request->set_version(version);
    request->set_base_url(url);
    return message;
}

class UpgradeActorTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        setKey("install-dir", m_folder.path().string());
        setKey("DiskReserve.max-bytes", "0");
        setKey("build-version", "1.0");
        setKey("agent-upgrade-version", "");
        setKey("HealthMonitor.health-report-period-ms", "30000");
        setKey("watchdog-upgrade-version", "");
        startSystemWithManualClock();
        startSentinel();
        m_manager = spawn(RequestRecorder::props(m_record), "ReleaseManager");
        ASSERT_TRUE(eventually([] { return static_cast<bool>(BaseReleaseManager::instance()); }));
        m_upgrader = spawn(EchoingUpgrader::props(), "Upgrader");
        m_echo = spawn(inboxProps(m_echoInbox), "Echo");
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : m_logger->lines()) std::cerr << line.substr(0, 200) << "\n";
        }
        stopAndWait(m_manager);
        if (m_upgrader) stopAndWait(m_upgrader);
        if (m_echo) stopAndWait(m_echo);
        m_manager.reset();
        m_upgrader.reset();
        m_echo.reset();
        m_echoInbox->clear();
        m_record->requests.clear();
        ManualClockActorTest::TearDown();
    }

    std::pair<ReleaseManagerMessage, ActorRef> request(size_t index) {
        std::lock_guard<std::mutex> guard(m_record->lock);
        return m_record->requests.at(index);
    }
    size_t requestCount() {
        std::lock_guard<std::mutex> guard(m_record->lock);
        return m_record->requests.size();
    }
    std::string value(const std::string& key) { return getConfigStringOr(key, "<absent>"); }
    void send(const MessagePtr& message) { m_upgrader->tell(ActorRef(), message); }
    // Waits until the upgrader has handled everything in its mailbox now: a
    // marker it echoes goes in behind it.
    void settle(std::source_location where = std::source_location::current()) {
        const int marker = ++m_markers;
        m_upgrader->tell(m_echo, testMessage(marker));
        m_echoInbox->take(
            [marker](const Message& m) {
                return m.v1().internal().has_test() && m.v1().internal().test().value() == marker;
            },
            where);
    }
    // Moves the clock and waits until the upgrader handled what came due.
    void tick(int64_t ms) {
        advance(ms);
        settle();
    }

    TempFolder m_folder;
    std::shared_ptr<ManagerRecord> m_record = std::make_shared<ManagerRecord>();
    ActorRef m_manager;
    ActorRef m_upgrader;
    int m_markers = 0;
    std::shared_ptr<Inbox> m_echoInbox = std::make_shared<Inbox>();
    ActorRef m_echo;
};

TEST_F(UpgradeActorTest, TheRunningVersionIsNotInstalledAgainAndItsConfirmationEndsTheUpgrader) {
    setKey("agent-upgrade-version", "0.9");
    send(versionRequest("1.0", "https://releases.example"));
    ASSERT_TRUE(m_record->events.waitFor("request DONT_UPGRADE"));
    const auto [message, from] = request(0);
    EXPECT_FALSE(message.has_release_url());
    EXPECT_FALSE(message.has_release_spec());
    EXPECT_EQ(from, m_upgrader);
    EXPECT_EQ(value("agent-upgrade-version"), "0.9");
    EXPECT_EQ(m_logger->countContaining("6 Server told us to fetch version 1.0, which is the current version"), 1u);

    m_upgrader->tell(m_manager, releaseManagerResponse(ReleaseManagerMessage::WONT_UPGRADE));
    ActorCell::awaitTermination(m_upgrader);
    EXPECT_EQ(value("agent-upgrade-version"), "");
    EXPECT_EQ(m_logger->countContaining("6 Release manager confirmed it won't upgrade"), 1u);
}

TEST_F(UpgradeActorTest, AnotherVersionGoesAheadRecordedAsAnAgentUpgrade) {
    struct Case {
        std::string version;
        std::string url;
    };
    for (const Case& c : {Case{"2.0", "https://releases.example/kesto"}, Case{"", "https://r.example"}}) {
        const size_t before = requestCount();
        send(versionRequest(c.version, c.url));
        ASSERT_TRUE(m_record->events.waitFor("request MUST_UPGRADE", before + 1));
        const auto [message, from] = request(before);
        // Both fields go even when empty.
        EXPECT_TRUE(message.has_release_url());
        EXPECT_TRUE(message.has_release_spec());
        EXPECT_EQ(message.release_url(), c.url);
        EXPECT_EQ(message.release_spec(), c.version);
        EXPECT_EQ(from, m_upgrader);
        EXPECT_EQ(value("agent-upgrade-version"), c.version);
        EXPECT_EQ(m_logger->countContaining("6 Server told us to fetch version " + c.version + " from " + c.url), 1u);
    }
}

TEST_F(UpgradeActorTest, AWatchdogUpgradeHoldsARequestBackAtMost61Times) {
    setKey("watchdog-upgrade-version", "1.0");
    send(versionRequest("2.0", "https://r.example"));
    settle();
    for (int i = 1; i <= 60; ++i) {
        tick(UpgradeActor::kPostponeMs);
        EXPECT_EQ(requestCount(), 0u) << "after " << i << " minutes";
    }
    EXPECT_EQ(value("agent-upgrade-version"), "");
    tick(UpgradeActor::kPostponeMs);
    ASSERT_TRUE(m_record->events.waitFor("request MUST_UPGRADE"));
    EXPECT_EQ(m_logger->countContaining("Agent has waited the maximum number of postponements, processing the upgrade."),
              1u);
    EXPECT_EQ(value("agent-upgrade-version"), "2.0");

    // The count starts again: the next request is held back once more.
    send(versionRequest("3.0", "https://r.example"));
    settle();
    tick(UpgradeActor::kPostponeMs - 1);
    EXPECT_EQ(requestCount(), 1u);
    setKey("watchdog-upgrade-version", "");
    tick(1);
    ASSERT_TRUE(m_record->events.waitFor("request MUST_UPGRADE", 2));
    EXPECT_EQ(request(1).first.release_spec(), "3.0");
}

TEST_F(UpgradeActorTest, RequestsHeldBackTogetherLeaveOneRetryForTheNewest) {
    setKey("watchdog-upgrade-version", "1.0");
    for (const char* version : {"2.0", "2.1", "2.2"}) send(versionRequest(version, "https://r.example"));
    settle();
    setKey("watchdog-upgrade-version", "");
    tick(UpgradeActor::kPostponeMs);
    ASSERT_TRUE(m_record->events.waitFor("request MUST_UPGRADE"));
    EXPECT_EQ(request(0).first.release_spec(), "2.2");
    tick(UpgradeActor::kPostponeMs * 2);
    EXPECT_EQ(requestCount(), 1u);
}

TEST_F(UpgradeActorTest, ARetryWithNothingHeldBackOnlyLogs) {
    auto retry = newMessage(Message::kInternalId);
    retry->protocol.mutable_v1()->mutable_internal()->mutable_upgrader_message()->set_op(UpgraderMessage::TRY_NOW);
    send(retry);
    ASSERT_TRUE(m_logger->waitForLine("3 Upgrader trying to upgrade again but can't remember which version"));
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(UpgradeActorTest, AGiveUpTurnsIntoPollingAndEndsTheUpgrader) {
    send(versionRequest("2.0", "https://r.example"));
    ASSERT_TRUE(m_record->events.waitFor("request MUST_UPGRADE"));
    setKey("watchdog-upgrade-version", "1.0");
    m_upgrader->tell(m_manager, releaseManagerResponse(ReleaseManagerMessage::CANT_UPGRADE));
    ASSERT_TRUE(m_record->events.waitFor("request MAY_UPGRADE"));
    ActorCell::awaitTermination(m_upgrader);
    const auto [message, from] = request(1);
    EXPECT_EQ(message.release_spec(), "2.0");
    EXPECT_EQ(message.release_url(), "https://r.example");
    EXPECT_EQ(value("watchdog-upgrade-version"), "");
    EXPECT_EQ(value("agent-upgrade-version"), "2.0");
    EXPECT_EQ(m_logger->countContaining("3 Release manager was unable to upgrade"), 1u);
}

TEST_F(UpgradeActorTest, TheOlderRequestFormsAreRefused) {
    struct Case {
        std::function<void(GateMsg&)> fill;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[](GateMsg& gate) { gate.mutable_upgrade()->set_url("https://r.example/x"); },
         "3 The cloud sent an unsupported Upgrade message"},
        {[](GateMsg& gate) { gate.set_get_new_version("2.0"); }, "3 The cloud sent an unsupported GetNewVersion message"},
    };
    for (const Case& c : cases) {
        if (!m_upgrader) m_upgrader = spawn(EchoingUpgrader::props(), "Upgrader");
        auto message = newMessage(0);
        c.fill(*message->protocol.mutable_v1()->mutable_gate());
        send(message);
        ActorCell::awaitTermination(m_upgrader);
        m_upgrader.reset();
        EXPECT_EQ(m_logger->countContaining(c.line), 1u);
    }
    EXPECT_EQ(requestCount(), 0u);
}

TEST_F(UpgradeActorTest, UnexpectedAnswersAreLoggedAndChangeNothing) {
    send(versionRequest("2.0", "https://r.example"));
    ASSERT_TRUE(m_record->events.waitFor("request MUST_UPGRADE"));
    m_upgrader->tell(m_manager, releaseManagerRequest(ReleaseManagerMessage::MAY_UPGRADE, nullptr, nullptr));
    ASSERT_TRUE(m_logger->waitForLine("3 Release manager sent an unexpected message: "));
    settle();
    EXPECT_EQ(value("agent-upgrade-version"), "2.0");
    EXPECT_EQ(requestCount(), 1u);
}

}  // namespace
