#include <future>
#include <thread>

#include "ManualClockTestSupport.h"

namespace {

// Time moves only when the test says so.
class TimerTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        startSystemWithManualClock();
        startSentinel();
    }

    // Waits until `ref` has handled everything and gone idle (its receive timer armed).
    static bool waitIdle(const ActorRef& ref) {
        auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (ref->state() != ActorCell::IDLE) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    // An actor with the given receive timeout that records timeouts and
    // messages; a negative message value cancels the timeout.
    static Props timeoutProps(const std::shared_ptr<Probe>& probe, int64_t timeoutMs) {
        return scripted([probe, timeoutMs](ScriptedActor& a) {
            a.onStart = [timeoutMs] { ActorCell::current()->setReceiveTimeout(timeoutMs); };
            a.onTimeout = [probe] { probe->record("timeout"); };
            a.onMessage = [probe, &a](const MessagePtr& m) {
                if (m == Actor::RECEIVE_TIMEOUT) return a.Actor::receive(m);
                if (testValue(m) < 0) ActorCell::current()->setReceiveTimeout(-1);
                probe->record("message " + std::to_string(testValue(m)));
            };
        });
    }

    ActorRef timeoutActor(const std::shared_ptr<Probe>& probe, int64_t timeoutMs) {
        return spawn(timeoutProps(probe, timeoutMs), "Timed");
    }
};

TEST_F(TimerTest, TellAfterArrivesWhenDueAndNotBefore) {
    auto probe = std::make_shared<Probe>();
    ActorRef actor = spawn(scripted([probe](ScriptedActor& a) {
                               a.onMessage = [probe](const MessagePtr& m) {
                                   probe->record("got " + std::to_string(testValue(m)) + " from " +
                                                 actorNameText(Actor::sender()));
                               };
                           }),
                           "Receiver");
    Actor::tellAfter(actor, testMessage(1), 1000, m_sentinel);
    advance(999);
    EXPECT_EQ(probe->count("got 1 from Sentinel"), 0u);
    advance(1);
    EXPECT_TRUE(probe->waitFor("got 1 from Sentinel"));
    stopAndWait(actor);
}

TEST_F(TimerTest, TellAfterToAnActorThatStoppedDeliversAndLogsNothing) {
    ActorRef actor = spawn(scripted([](ScriptedActor&) {}), "Gone");
    Actor::tellAfter(actor, testMessage(1), 1000, ActorRef());
    stopAndWait(actor);
    size_t lines = m_logger->lines().size();
    advance(2000);
    EXPECT_EQ(m_logger->lines().size(), lines);
}

TEST_F(TimerTest, ReceiveTimeoutFiresOncePerIdlePeriodAndMessagesRestartIt) {
    auto probe = std::make_shared<Probe>();
    ActorRef actor = timeoutActor(probe, 1000);
    ASSERT_TRUE(waitIdle(actor));
    // A message every 500 ms: the timeout never fires.
    for (int i = 1; i <= 6; ++i) {
        advance(500);
        actor->tell(ActorRef(), testMessage(i));
        ASSERT_TRUE(probe->waitFor("message " + std::to_string(i)));
        ASSERT_TRUE(waitIdle(actor));
    }
    EXPECT_EQ(probe->count("timeout"), 0u);
    // Idle: once per period.
    advance(1000);
    ASSERT_TRUE(probe->waitFor("timeout", 1));
    ASSERT_TRUE(waitIdle(actor));
    advance(1000);
    ASSERT_TRUE(probe->waitFor("timeout", 2));
    stopAndWait(actor);
}

TEST_F(TimerTest, SwitchingTheTimeoutOffWhileHandlingStopsIt) {
    auto probe = std::make_shared<Probe>();
    ActorRef actor = timeoutActor(probe, 1000);
    ASSERT_TRUE(waitIdle(actor));
    actor->tell(ActorRef(), testMessage(-1));
    ASSERT_TRUE(probe->waitFor("message -1"));
    ASSERT_TRUE(waitIdle(actor));
    advance(5000);
    EXPECT_EQ(probe->count("timeout"), 0u);
    stopAndWait(actor);
}

TEST_F(TimerTest, AQueuedReceiveTimeoutIsStillDeliveredWithTheMessageAfterIt) {
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    DispatcherPtr single = makeDispatcher(1, "single");
    ActorRef actor = Actor::detachedActorOf(timeoutProps(probe, 1000), "Timed", single);
    ActorRef hog = Actor::detachedActorOf(scripted([probe, released](ScriptedActor& a) {
                                              a.onMessage = [probe, released](const MessagePtr&) {
                                                  probe->record("hogging");
                                                  released.wait();
                                              };
                                          }),
                                          "Hog", single);
    ASSERT_TRUE(waitIdle(actor));
    hog->tell(ActorRef(), testMessage(0));
    ASSERT_TRUE(probe->waitFor("hogging"));
    advance(1000);  // RECEIVE_TIMEOUT is now queued behind the busy thread
    actor->tell(ActorRef(), testMessage(1));
    release->set_value();
    ASSERT_TRUE(probe->waitFor("message 1"));
    ASSERT_TRUE(probe->waitFor("timeout"));
    EXPECT_LT(probe->indexOf("timeout"), probe->indexOf("message 1"));
    stopAndWait(actor);
    stopAndWait(hog);
}

TEST_F(TimerTest, NoReceiveTimeoutReachesAnActorThatIsStopping) {
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    ActorRef parent = spawn(
        scripted([probe, released](ScriptedActor& a) {
            a.onStart = [probe, released] {
                ActorCell::current()->setReceiveTimeout(1000);
                Actor::actorOf(scripted([released](ScriptedActor& c) { c.onStop = [released] { released.wait(); }; }),
                               "Slow", makeDispatcher(-1, "slow"));
                probe->record("ready");
            };
            a.onTimeout = [probe] { probe->record("timeout"); };
        }),
        "Parent");
    ASSERT_TRUE(probe->waitFor("ready"));
    parent->tell(ActorRef(), Actor::POISON_PILL);
    advance(5000);
    release->set_value();
    ActorCell::awaitTermination(parent);
    EXPECT_EQ(probe->count("timeout"), 0u);
}

TEST_F(TimerTest, ALongTimeoutUnderMessageChurnKeepsOnePendingTask) {
    auto probe = std::make_shared<Probe>();
    ActorRef actor = timeoutActor(probe, 600000);
    ASSERT_TRUE(waitIdle(actor));
    for (int i = 1; i <= 300; ++i) {
        actor->tell(ActorRef(), testMessage(i));
        ASSERT_TRUE(probe->waitFor("message " + std::to_string(i)));
        ASSERT_TRUE(waitIdle(actor));
    }
    EXPECT_EQ(ActorCell::timer()->pending(), 1u);
    // It still fires a full period after the last message, not after the first.
    advance(599999);
    EXPECT_EQ(probe->count("timeout"), 0u);
    advance(1);
    EXPECT_TRUE(probe->waitFor("timeout"));
    stopAndWait(actor);
}

TEST_F(TimerTest, NamedTicksAreRecognisedByIdentityAndRepeatWhenRescheduled) {
    auto probe = std::make_shared<Probe>();
    ActorRef actor = spawn(scripted([probe](ScriptedActor& a) {
                               auto tick = std::make_shared<SingletonMessage>("tick");
                               a.onStart = [tick] { Actor::tellAfter(Actor::self(), tick, 100, Actor::self()); };
                               a.onMessage = [probe, tick](const MessagePtr& m) {
                                   if (m == tick) {
                                       probe->record("my tick");
                                       Actor::tellAfter(Actor::self(), tick, 100, Actor::self());
                                   } else {
                                       probe->record("another tick");
                                   }
                               };
                           }),
                           "Ticker");
    actor->tell(ActorRef(), std::make_shared<SingletonMessage>("tick"));
    ASSERT_TRUE(probe->waitFor("another tick"));
    ASSERT_TRUE(waitIdle(actor));
    advance(100);
    ASSERT_TRUE(probe->waitFor("my tick", 1));
    ASSERT_TRUE(waitIdle(actor));
    advance(100);
    ASSERT_TRUE(probe->waitFor("my tick", 2));
    EXPECT_EQ(probe->count("another tick"), 1u);
    stopAndWait(actor);
}

TEST_F(TimerTest, AReceiveTimeoutSurvivesARestartOfTheSystem) {
    auto probe = std::make_shared<Probe>();
    ActorRef actor = Actor::detachedActorOf(timeoutProps(probe, 1000), "Survivor", makeDispatcher(-1, "survivor"));
    ASSERT_TRUE(waitIdle(actor));
    // The restart drops the armed task; the next idle period arms a new one.
    stopSystem();
    startSystem();
    actor->tell(ActorRef(), testMessage(1));
    ASSERT_TRUE(probe->waitFor("message 1"));
    ASSERT_TRUE(waitIdle(actor));
    advance(1000);
    EXPECT_TRUE(probe->waitFor("timeout"));
    stopAndWait(actor);
}

TEST_F(TimerTest, AwaitDropsPendingDelayedSends) {
    ActorRef actor = spawn(scripted([](ScriptedActor&) {}), "Patient");
    Actor::tellAfter(actor, testMessage(1), 3'600'000, ActorRef());
    EXPECT_GE(ActorCell::timer()->pending(), 1u);
    actor.reset();
    stopAndWait(m_sentinel);
    m_sentinel = Actor::detachedActorOf(scripted([](ScriptedActor&) {}), "Spare", makeDispatcher(-1, "spare"));
    stopSystem();
    EXPECT_EQ(ActorCell::timer()->pending(), 0u);
}

}  // namespace
