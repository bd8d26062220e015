// The pacer against a manual clock: bursts, refreshes that reset rather than
// accumulate, and tokens an idle pacer keeps.

#include <gtest/gtest.h>

#include "actor/ManualClockTestSupport.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/scan/NmapScanManager.h"
#include "scan/ScanTestSupport.h"

namespace {

class PacerTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        setKey("ScanService.scan-packets-per-period", "5");
        setKey("ScanService.scan-rate-period", "100");
        startSystemWithManualClock();
        startSentinel();
        m_handedOn = std::make_shared<Probe>();
        m_target = spawn(scripted([probe = m_handedOn](ScriptedActor& a) {
                             a.onMessage = [probe](const MessagePtr& m) {
                                 // The sender must be the asker, not the pacer.
                                 probe->record(actorNameText(Actor::sender()) + " " + std::to_string(m->id));
                                 probe->record("ping");
                             };
                         }),
                         "IcmpWorker");
        m_asker = spawn(scripted([](ScriptedActor&) {}), "Asker");
        m_pacer = spawn(NmapScanManager::props(m_target), "NmapScanManager");
    }
    void TearDown() override {
        m_pacer.reset();
        m_target.reset();
        m_asker.reset();
        ManualClockActorTest::TearDown();
    }

    // A ping that finds no token has the pacer queue its refresh, at the
    // time it handles the ping: the clock must not move before that, or the
    // refresh falls due later than the test counts.
    void waitForRefreshQueued() {
        ASSERT_TRUE(eventually([] { return ActorCell::timer()->pending() > 0; }));
        ASSERT_EQ(ActorCell::timer()->pending(), 1u);
    }

    void ping(int id) { m_pacer->tell(m_asker, pingMessage(id, inetAddr("198.18.0.1"))); }
    size_t handedOn() { return m_handedOn->count("ping"); }

    std::shared_ptr<Probe> m_handedOn;
    ActorRef m_target;
    ActorRef m_asker;
    ActorRef m_pacer;
};

TEST_F(PacerTest, BurstThenOnePeriodPerBatchAndLeftoverTokensKept) {
    for (int i = 1; i <= 12; ++i) ping(i);
    ASSERT_TRUE(m_handedOn->waitFor("ping", 5));
    waitForRefreshQueued();
    advance(99);
    EXPECT_EQ(handedOn(), 5u);
    advance(1);
    ASSERT_TRUE(m_handedOn->waitFor("ping", 10));
    waitForRefreshQueued();
    advance(100);
    ASSERT_TRUE(m_handedOn->waitFor("ping", 12));
    EXPECT_EQ(handedOn(), 12u);
    // In arrival order, with the asker as sender.
    EXPECT_EQ(m_handedOn->indexOf("Asker 1"), 0);
    EXPECT_LT(m_handedOn->indexOf("Asker 11"), m_handedOn->indexOf("Asker 12"));

    // Idle for a second: the 3 tokens left stay, none are added.
    advance(1000);
    for (int i = 13; i <= 16; ++i) ping(i);
    ASSERT_TRUE(m_handedOn->waitFor("ping", 15));
    waitForRefreshQueued();
    advance(99);
    EXPECT_EQ(handedOn(), 15u);
    advance(1);
    ASSERT_TRUE(m_handedOn->waitFor("ping", 16));
}

TEST_F(PacerTest, OtherCasesAreNotHandedOn) {
    auto result = newMessage(3);
    result->protocol.mutable_v1()->mutable_nmap()->mutable_ping_result();
    m_pacer->tell(m_asker, result);
    ping(4);
    ASSERT_TRUE(m_handedOn->waitFor("ping"));
    EXPECT_EQ(m_handedOn->indexOf("Asker 4"), 0);
    EXPECT_EQ(handedOn(), 1u);
}

}  // namespace
