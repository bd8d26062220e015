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

}  // namespace
