#pragma once
// A running actor system whose timer clock moves only when the test says so,
// so that timeouts and delayed sends fire exactly when a test wants them.

#include <memory>
#include <string>

#include "ActorTestSupport.h"
#include "agentlib/actor/SystemTimer.h"

class ManualClockActorTest : public ActorTest {
protected:
    void TearDown() override {
        if (m_sentinel) stopAndWait(m_sentinel);
        m_sentinel.reset();
        ActorTest::TearDown();
        setActorSystemTimerClock(nullptr);
    }

    // Installs the manual clock and starts the system (after the test has
    // set its keys).
    void startSystemWithManualClock() {
        m_clock = std::make_shared<ManualTimerClock>();
        setActorSystemTimerClock(m_clock);
        startSystem();
    }

    // A sentinel delayed send with no delay tells the test that every task
    // due so far has been run; see advance.
    void startSentinel() {
        m_sentinels = std::make_shared<Probe>();
        m_sentinel = Actor::detachedActorOf(
            scripted([probe = m_sentinels](ScriptedActor& a) {
                a.onMessage = [probe](const MessagePtr& m) { probe->record("sentinel " + std::to_string(testValue(m))); };
            }),
            "Sentinel", makeDispatcher(-1, "sentinel"));
    }

    // Advances the clock and waits until the timer has run everything now due.
    void advance(int64_t ms) {
        m_clock->advanceMs(ms);
        int number = ++m_sentinelNumber;
        Actor::tellAfter(m_sentinel, testMessage(number), 0, ActorRef());
        ASSERT_TRUE(m_sentinels->waitFor("sentinel " + std::to_string(number)));
    }

    std::shared_ptr<ManualTimerClock> m_clock;
    std::shared_ptr<Probe> m_sentinels;
    ActorRef m_sentinel;
    int m_sentinelNumber = 0;
};
