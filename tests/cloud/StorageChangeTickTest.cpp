// The agent-control channel's agent-id check as the timer runs it: while no
// storage changes nothing is on the timer and the actor is told nothing; a
// change is told one period later, once; the chain ends with its actor.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "actor/ManualClockTestSupport.h"
#include "agentlib/cloud/StorageChangeTick.h"
#include "agentlib/core/Storage.h"
#include "agentlib/core/StorageVolatile.h"

namespace {

const MessagePtr kCheck = std::make_shared<SingletonMessage>("Check");

class StorageChangeTickTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        startSystemWithManualClock();
        startSentinel();
        m_checks = std::make_shared<Probe>();
        m_checker = Actor::detachedActorOf(
            scripted([probe = m_checks](ScriptedActor& a) {
                a.onMessage = [probe](const MessagePtr& m) {
                    probe->record(m == kCheck ? "check" : "marker " + std::to_string(testValue(m)));
                };
            }),
            "Checker", makeDispatcher(-1, "checker"));
    }

    void TearDown() override {
        if (m_checker) stopAndWait(m_checker);
        m_checker.reset();
        ManualClockActorTest::TearDown();
    }

    // Every check told so far, counted once the checker has read its mailbox
    // up to a marker sent after them.
    size_t checksSoFar() {
        const int number = ++m_markers;
        Actor::tell(m_checker, testMessage(number), ActorRef());
        EXPECT_TRUE(m_checks->waitFor("marker " + std::to_string(number)));
        return m_checks->count("check");
    }

    std::shared_ptr<Probe> m_checks;
    ActorRef m_checker;
    int m_markers = 0;
};

TEST_F(StorageChangeTickTest, OnlyAPeriodAfterAChangeTellsTheCheck) {
    StorageVolatile ids;
    ids.set("agent-id", "first");
    auto tick = StorageChangeTick::start(m_checker, kCheck, 1000, Storage::changeCount());
    ASSERT_NE(tick, nullptr);

    for (int period = 0; period < 3; ++period) advance(1000);
    EXPECT_EQ(checksSoFar(), 0u) << "periods without a change woke the actor";
    EXPECT_EQ(ActorCell::timer()->pending(), 0u) << "a check waits on the timer with nothing changed";

    ids.set("agent-id", "second");
    advance(999);
    EXPECT_EQ(checksSoFar(), 0u) << "a change is seen at the period, not before";
    advance(1);
    ASSERT_TRUE(m_checks->waitFor("check"));
    advance(1000);
    EXPECT_EQ(checksSoFar(), 1u) << "one change is told once";

    // Changes before the actor's own read (the count it was started with)
    // are the actor's to see; a change after the start is told.
    ids.set("agent-id", "third");
    ids.set("agent-id", "fourth");
    advance(1000);
    ASSERT_TRUE(m_checks->waitFor("check", 2));
    EXPECT_EQ(checksSoFar(), 2u) << "changes within one period are told once";
    tick->cancel();
}

TEST_F(StorageChangeTickTest, AChangeBeforeTheStartIsToldOnePeriodOn) {
    StorageVolatile ids;
    const uint64_t beforeRead = Storage::changeCount();
    ids.set("agent-id", "changed after the actor read it");
    auto tick = StorageChangeTick::start(m_checker, kCheck, 1000, beforeRead);
    ASSERT_NE(tick, nullptr);
    advance(999);
    EXPECT_EQ(checksSoFar(), 0u);
    advance(1);
    ASSERT_TRUE(m_checks->waitFor("check"));
    tick->cancel();
}

TEST_F(StorageChangeTickTest, TheChainEndsWithItsActor) {
    StorageVolatile ids;
    auto tick = StorageChangeTick::start(m_checker, kCheck, 1000, Storage::changeCount());
    ASSERT_NE(tick, nullptr);
    stopAndWait(m_checker);
    m_checker.reset();
    ids.set("agent-id", "changed");
    advance(1000);
    // The task let go of itself: the timer holds it no more.
    EXPECT_EQ(tick.use_count(), 1);
}

TEST_F(StorageChangeTickTest, ACancelledChainIsNotRun) {
    StorageVolatile ids;
    auto tick = StorageChangeTick::start(m_checker, kCheck, 1000, Storage::changeCount());
    ASSERT_NE(tick, nullptr);
    tick->cancel();
    ids.set("agent-id", "changed");
    advance(1000);
    advance(1000);
    EXPECT_EQ(checksSoFar(), 0u);
    EXPECT_EQ(tick.use_count(), 1);
}

}  // namespace
