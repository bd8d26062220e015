#include "FutureTestSupport.h"

namespace {

// Blocking waits inside actors; the timeouts here run on the real clock.
class FutureResultTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        startSystem();
    }

    // Runs `body` inside an actor on `dispatcher` and records what it says.
    ActorRef runInActor(const DispatcherPtr& dispatcher, std::function<std::string()> body,
                        const std::shared_ptr<Probe>& probe) {
        return Actor::actorOf(scripted([body, probe](ScriptedActor& a) {
                                  a.onStart = [body, probe] {
                                      try {
                                          probe->record(body());
                                      } catch (const FutureException& error) {
                                          probe->record(error.what());
                                      }
                                  };
                              }),
                              rootActor(), "Waiter", dispatcher);
    }
};

TEST_F(FutureResultTest, ResultOnAOneThreadPoolLetsTheWorkerAndWaiterRun) {
    // One thread unless one of them blocks: without the blocking section the
    // waiting actor would hold the only thread its target and worker need.
    Dispatcher::Tuning oneProcessor;
    oneProcessor.processors = 1;
    DispatcherPtr single = makeDispatcher(-1, "single", oneProcessor);
    auto probe = std::make_shared<Probe>();
    ActorRef target = Actor::actorOf(responder(probe), rootActor(), "Target", single);
    runInActor(
        single,
        [target] {
            MessagePtr reply = Actor::ask(target, testMessage(6), 60000)->result(-1);
            return "reply " + std::to_string(testValue(reply));
        },
        probe);
    EXPECT_TRUE(probe->waitFor("reply 7"));
}

TEST_F(FutureResultTest, AFailedOutcomeThrowsFutureException) {
    auto probe = std::make_shared<Probe>();
    runInActor(
        defaultDispatcher(),
        [] {
            Future::failure("nope")->result(1000);
            return std::string("no exception");
        },
        probe);
    EXPECT_TRUE(probe->waitFor("FutureException: nope"));
}

TEST_F(FutureResultTest, ATimeoutThrowsWithItsText) {
    auto probe = std::make_shared<Probe>();
    auto pending = std::make_shared<PromisePtr>();
    runInActor(
        defaultDispatcher(),
        [pending] {
            *pending = Promise::makePromise(-1);
            return std::string("value ") + std::to_string(testValue((*pending)->result(20)));
        },
        probe);
    EXPECT_TRUE(probe->waitFor("FutureException: Future timed out after 20 ms"));
    // Let its worker go.
    (*pending)->complete(testMessage(0));
}

TEST_F(FutureResultTest, OutsideActorsResultWaitsOnTheFuture) {
    auto probe = std::make_shared<Probe>();
    ActorRef target = spawn(responder(probe), "Target");
    EXPECT_EQ(testValue(Actor::ask(target, testMessage(2), 60000)->result(-1)), 3);
    try {
        Future::failure("bad")->result(10);
        FAIL() << "no exception";
    } catch (const FutureException& error) {
        EXPECT_STREQ(error.what(), "FutureException: bad");
        EXPECT_EQ(error.failureText(), "bad");
    }
}

// Waits inside actors on a pool that is at its thread cap: the wait must not
// need another thread of that pool, whatever the future's state.
TEST_F(FutureResultTest, ResultOnAPoolAtItsCapNeedsNoThreadOfThatPool) {
    struct Case {
        const char* name;
        bool complete;       // complete before the wait
        long timeoutMs;
        const char* expected;
    };
    const Case cases[] = {
        {"already complete, with a timeout", true, 100, "value 5"},
        {"already complete, no timeout", true, -1, "value 5"},
        {"pending, timed out", false, 100, "FutureException: Future timed out after 100 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DispatcherPtr capped = makeDispatcher(1, std::string("capped-") + (c.complete ? "c" : "p"));
        auto probe = std::make_shared<Probe>();
        PromisePtr promise = Promise::makePromise(-1);
        if (c.complete) promise->complete(testMessage(5));
        FuturePtr future = promise;
        runInActor(
            capped,
            [future, timeoutMs = c.timeoutMs] {
                return "value " + std::to_string(testValue(future->result(timeoutMs)));
            },
            probe);
        EXPECT_TRUE(probe->waitFor(c.expected)) << (probe->events().empty() ? "" : probe->events().back());
        promise->complete(testMessage(0));
    }
}

// A wait that times out leaves nothing behind on the future: polling a
// pending future neither grows its continuations nor leaves cells alive.
TEST_F(FutureResultTest, TimedOutWaitsLeaveNothingBehind) {
    PromisePtr promise = Promise::makePromise(-1);
    FuturePtr future = promise;
    const size_t before = future->continuationCount();
    for (int i = 0; i < 20; ++i) {
        EXPECT_THROW(future->result(1), FutureException);
    }
    EXPECT_EQ(future->continuationCount(), before);

    auto probe = std::make_shared<Probe>();
    const size_t cellsBefore = ActorCell::cellCount();
    runInActor(
        defaultDispatcher(),
        [future, cellsBefore] {
            for (int i = 0; i < 20; ++i) {
                try {
                    future->result(1);
                } catch (const FutureException&) {
                }
            }
            // The waiting actor itself is the one extra cell.
            return "cells " + std::to_string(ActorCell::cellCount() - cellsBefore);
        },
        probe);
    EXPECT_TRUE(probe->waitFor("cells 1")) << (probe->events().empty() ? "" : probe->events().back());
    EXPECT_EQ(future->continuationCount(), before);
    promise->complete(testMessage(1));
    EXPECT_EQ(testValue(future->result(-1)), 1);
}

}  // namespace
