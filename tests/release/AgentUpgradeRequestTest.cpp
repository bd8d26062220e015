// The cloud's upgrade requests through a real agent actor to the real
// upgrader: the older forms are refused and logged while the cloud link
// stays up and the agent keeps running; a version request reaches the
// release manager from the agent's "Upgrader", which ends after the answer.

#include <gtest/gtest.h>

#include <string>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/release/UpgradeActor.h"
#include "cloud/AgentTestSupport.h"
#include "TempFolder.h"
#include "release/ReleaseManagerFakes.h"

namespace {

// The schema marks these cases deprecated; the cloud may still send them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void getNewVersion(GateMsg& g) { g.set_get_new_version("9.9.1"); }
void upgrade(GateMsg& g) { g.mutable_upgrade()->set_url("https://127.0.0.1:1/kesto.tgz"); }
#pragma GCC diagnostic pop

class AgentUpgradeRequestTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        ActorProps::upgradeActor = &UpgradeActor::props;
        setKey("install-dir", m_folder.path().string());
        setKey("DiskReserve.max-bytes", "0");
        setKey("HealthMonitor.health-report-period-ms", "30000");
        setKey("agent-upgrade-version", "");
        setKey("watchdog-upgrade-version", "");
        m_releaseManager = spawn(RequestRecorder::props(m_record), "ReleaseManager");
        ASSERT_TRUE(eventually([] { return static_cast<bool>(BaseReleaseManager::instance()); }));
    }
    void TearDown() override {
        stopAndWait(m_releaseManager);
        m_releaseManager.reset();
        m_record->requests.clear();
        AgentTest::TearDown();
    }

    TempFolder m_folder;
    std::shared_ptr<ManagerRecord> m_record = std::make_shared<ManagerRecord>();
    ActorRef m_releaseManager;
};

TEST_F(AgentUpgradeRequestTest, TheOlderFormsAreRefusedWhileTheLinkStaysUp) {
    startAgent();
    connected();
    cloudGate(upgrade);
    cloudGate(getNewVersion);
    ASSERT_TRUE(m_logger->waitForLine("3 The cloud sent an unsupported Upgrade message")) << logText();
    ASSERT_TRUE(m_logger->waitForLine("3 The cloud sent an unsupported GetNewVersion message")) << logText();
    drain();
    EXPECT_NE(m_link->state(), ActorCell::DEAD);
    EXPECT_FALSE(agentEndedNow());
    EXPECT_EQ(m_logger->countContaining("Process exit"), 0u);
    {
        std::lock_guard<std::mutex> guard(m_record->lock);
        EXPECT_TRUE(m_record->requests.empty());
    }

    // An upgrade asked for in the current form still works afterwards.
    cloudGate([](GateMsg& g) {
        g.mutable_get_version_source()->set_version("9.8.7654");
        g.mutable_get_version_source()->set_base_url("https://r.example");
    });
    ASSERT_TRUE(m_record->events.waitFor("request DONT_UPGRADE"));
    ActorRef upgrader;
    {
        std::lock_guard<std::mutex> guard(m_record->lock);
        upgrader = m_record->requests.at(0).second;
    }
    ASSERT_TRUE(upgrader);
    EXPECT_EQ(upgrader->parent(), m_agent);
    upgrader->tell(m_releaseManager, releaseManagerResponse(ReleaseManagerMessage::WONT_UPGRADE));
    ASSERT_TRUE(m_logger->waitForLine("6 Agent upgrade actor died"));
    upgrader.reset();
    drain();
    EXPECT_NE(m_link->state(), ActorCell::DEAD);
    EXPECT_FALSE(agentEndedNow());
}

}  // namespace
