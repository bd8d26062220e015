#include <gtest/gtest.h>

#include "actor/ManualClockTestSupport.h"
#include "agentlib/runtime_services/NamedTick.h"

namespace {

constinit const NamedTick kFirst{"ConnectionTimeout"};
constinit const NamedTick kSecond{"ConnectionTimeout"};
constinit const PeriodicTick kReport{"Report", "Test.report-ms", 1000};

TEST(NamedTickTest, OneMessageEachWithItsName) {
    EXPECT_EQ(kFirst(), kFirst());
    EXPECT_EQ(kFirst()->v1().internal().singleton(), "ConnectionTimeout");
    EXPECT_EQ(kFirst()->id, Message::kInternalId);
    // Ticks of two actor kinds may share a name, never a message.
    EXPECT_NE(kFirst(), kSecond());
    EXPECT_STREQ(kReport.name(), "Report");
}

class PeriodicTickTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        startSystemWithManualClock();
        startSentinel();
        // Counts its ticks and arms the next one, as every periodic owner does.
        spawn(scripted([probe = m_ticks](ScriptedActor& a) {
                  a.onStart = [probe] {
                      kReport.scheduleOnSelf();
                      probe->record("started");
                  };
                  a.onMessage = [probe](const MessagePtr& m) {
                      if (m != kReport()) return;
                      kReport.scheduleOnSelf();
                      probe->record("tick");  // after the re-arm has read its period
                  };
              }),
              "Reporter");
        ASSERT_TRUE(m_ticks->waitFor("started"));
    }

    size_t ticks() { return m_ticks->count("tick"); }

    std::shared_ptr<Probe> m_ticks = std::make_shared<Probe>();
};

TEST_F(PeriodicTickTest, DefaultPeriodThenTheKeyReadAnewEachRound) {
    advance(999);
    EXPECT_EQ(ticks(), 0u);
    advance(1);
    ASSERT_TRUE(m_ticks->waitFor("tick", 1));
    // The re-arm above read the default again; the change counts from the next round.
    setKey("Test.report-ms", "5000");
    advance(1000);
    ASSERT_TRUE(m_ticks->waitFor("tick", 2));
    advance(4999);
    EXPECT_EQ(ticks(), 2u);
    advance(1);
    ASSERT_TRUE(m_ticks->waitFor("tick", 3));
    EXPECT_EQ(kReport.periodMs(), 5000);
}

}  // namespace
