#include "FutureTestSupport.h"
#include "ManualClockTestSupport.h"
#include "agentlib/actor/DeadlineTable.h"

#include <future>

namespace {

// Time moves only when the test says so.
class AskTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        startSystemWithManualClock();
        m_probe = std::make_shared<Probe>();
        m_baselineDeadlines = DeadlineTable::instance().size();
    }

    std::shared_ptr<Probe> m_probe;
    size_t m_baselineDeadlines = 0;
};

TEST_F(AskTest, TheReplyCompletesTheFutureAndWithdrawsTheTimeout) {
    ActorRef target = spawn(responder(m_probe), "Target");
    FuturePtr future = Actor::ask(target, testMessage(41), 1000);
    EXPECT_EQ(valueOf(future), 42);
    ASSERT_TRUE(ActorCell::waitForCellCount(m_baselineCells + 2, kHangGuard));  // root, target
    EXPECT_EQ(DeadlineTable::instance().size(), m_baselineDeadlines);
    // A timeout after the reply changes nothing.
    m_clock->advanceMs(5000);
    EXPECT_EQ(future->state(), Future::SUCCEEDED);
    EXPECT_EQ(testValue(future->peek()), 42);
}

TEST_F(AskTest, TheTimeoutFailsTheFutureAndALateReplyIsDropped) {
    ActorRef target = spawn(responder(m_probe), "Target");
    FuturePtr future = Actor::ask(target, testMessage(-1), 1000);
    ASSERT_TRUE(m_probe->waitFor("asked by " + nameOf(ActorRef()) + "-Promise"));
    m_clock->advanceMs(999);
    EXPECT_EQ(future->state(), Future::PENDING);
    m_clock->advanceMs(1);
    EXPECT_EQ(failureOf(future), "promise timed out after 1000 ms");
    // The target ends now: the worker is gone, nothing changes.
    stopAndWait(target);
    EXPECT_EQ(failureOf(future), "promise timed out after 1000 ms");
}

TEST_F(AskTest, AnAskedActorThatEndsWithoutReplyingFailsTheFuture) {
    ActorRef target = spawn(responder(m_probe), "Target");
    FuturePtr future = Actor::ask(target, testMessage(0), 100000);
    EXPECT_EQ(failureOf(future), "future failed - terminated from /Target(" + std::to_string(target->id()) + ")");
}

TEST_F(AskTest, AnAlreadyDeadTargetFailsTheFuture) {
    ActorRef target = spawn(responder(m_probe), "Target");
    stopAndWait(target);
    FuturePtr future = Actor::ask(target, testMessage(1), 100000);
    EXPECT_EQ(failureOf(future).rfind("future failed - terminated from ", 0), 0u);
    EXPECT_EQ(m_probe->count("asked by " + nameOf(ActorRef()) + "-Promise"), 0u);
}

TEST_F(AskTest, AnEmptyTargetGivesNullActorAndSendsNothing) {
    setLogLevel(7);
    size_t cells = ActorCell::cellCount();
    FuturePtr future = Actor::ask(ActorRef(), testMessage(3), 1000);
    EXPECT_EQ(future->state(), Future::FAILED);
    EXPECT_EQ(Future::failureText(future->peek()), "null actor");
    EXPECT_EQ(ActorCell::cellCount(), cells);
    EXPECT_EQ(m_logger->countContaining("Actor (none) sent message to null ActorRef (message: -1001 "), 1u);
}

TEST_F(AskTest, TheWorkerIsNamedAfterTheAskingActor) {
    ActorRef target = spawn(responder(m_probe), "Target");
    auto asked = std::make_shared<Probe>();
    ActorRef asker = spawn(scripted([target, asked](ScriptedActor& a) {
                               a.onStart = [target, asked] {
                                   Actor::ask(target, testMessage(1), 1000)->mapVoid([asked](MessagePtr m) {
                                       asked->record("reply " + std::to_string(testValue(m)));
                                   });
                               };
                           }),
                           "Asker");
    ASSERT_TRUE(asked->waitFor("reply 2"));
    EXPECT_EQ(m_probe->count("asked by " + nameOf(asker) + "-Promise"), 1u);
}

TEST_F(AskTest, PromiseCompleteTakesTheFirstMessageOnly) {
    PromisePtr promise = Promise::makePromise(-1);
    promise->complete(testMessage(1));
    promise->complete(testMessage(2));
    EXPECT_EQ(valueOf(promise), 1);
}

// A process ending waits for blocking work a promise is still doing, so it
// never destroys its static objects under it.
TEST_F(AskTest, AStartStillRunningIsAwaitedUntilItEnds) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    PromisePtr promise = Promise::makePromise(
        [probe = m_probe, opened] {
            probe->record("working");
            opened.wait();
        },
        -1);
    ASSERT_TRUE(m_probe->waitFor("working"));
    EXPECT_FALSE(Promise::awaitStartsEnded(20));
    gate.set_value();
    EXPECT_TRUE(Promise::awaitStartsEnded(std::chrono::milliseconds(kHangGuard).count()));
    promise->complete(testMessage(1));
    EXPECT_EQ(valueOf(promise), 1);
}

TEST_F(AskTest, AMakePromiseTimeoutFailsWithItsOwnText) {
    PromisePtr promise = Promise::makePromise([probe = m_probe] { probe->record("started"); }, 250);
    // The timeout is armed in the worker's preStart, before its start function.
    ASSERT_TRUE(m_probe->waitFor("started"));
    m_clock->advanceMs(249);
    EXPECT_EQ(promise->state(), Future::PENDING);
    m_clock->advanceMs(1);
    EXPECT_EQ(failureOf(promise), "promise timed out after 250 ms");
}

TEST_F(AskTest, AnEarlierDeadlineAddedLaterFiresFirst) {
    PromisePtr slow = Promise::makePromise([probe = m_probe] { probe->record("slow"); }, 5000);
    ASSERT_TRUE(m_probe->waitFor("slow"));
    PromisePtr fast = Promise::makePromise([probe = m_probe] { probe->record("fast"); }, 100);
    ASSERT_TRUE(m_probe->waitFor("fast"));
    m_clock->advanceMs(100);
    EXPECT_EQ(failureOf(fast), "promise timed out after 100 ms");
    EXPECT_EQ(slow->state(), Future::PENDING);
    m_clock->advanceMs(4900);
    EXPECT_EQ(failureOf(slow), "promise timed out after 5000 ms");
}

TEST_F(AskTest, AWorkerStoppedBeforeAnyMessageFailsItsFuture) {
    PromisePtr promise = Promise::makePromise(-1);
    ActorRef worker = promise->worker();
    ASSERT_TRUE(worker);
    stopAndWait(worker);
    EXPECT_EQ(failureOf(promise), "promise worker stopped");
    // Completing it afterwards changes nothing and sends nothing.
    promise->complete(testMessage(1));
    EXPECT_EQ(promise->state(), Future::FAILED);
}

TEST_F(AskTest, ManyAsksLeaveNoTimeoutsBehind) {
    ActorRef target = spawn(responder(m_probe), "Target");
    std::vector<FuturePtr> futures;
    for (int i = 1; i <= 500; ++i) futures.push_back(Actor::ask(target, testMessage(i), 120000));
    for (int i = 1; i <= 500; ++i) ASSERT_EQ(valueOf(futures[i - 1]), i + 1);
    futures.clear();
    ASSERT_TRUE(ActorCell::waitForCellCount(m_baselineCells + 2, kHangGuard));
    EXPECT_EQ(DeadlineTable::instance().size(), m_baselineDeadlines);
}

}  // namespace
