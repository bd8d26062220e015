#include <stdexcept>
#include <thread>

#include "FutureTestSupport.h"

namespace {

class FutureCombinatorTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        startSystem();
    }
};

// What a row expects: a value, a failure text, or Actor::VoidIgnore.
struct Expected {
    int value = 0;
    std::string failure;
    bool isVoid = false;
};

struct CombinatorRow {
    const char* name;
    bool sourceFails;  // source: success with value 1, or failure "boom"
    std::function<FuturePtr(const FuturePtr&, const std::shared_ptr<Probe>&)> combine;
    Expected expected;
    const char* recorded;  // what the function must have recorded, or ""
};

FuturePtr sourceFuture(bool fails) {
    return fails ? Future::failure("boom") : Future::success(testMessage(1));
}

auto mapPlusTen = [](const FuturePtr& f, const std::shared_ptr<Probe>&) {
    return f->map([](MessagePtr m) -> MessagePtr { return testMessage(testValue(m) + 10); });
};
auto mapVoidRecord = [](const FuturePtr& f, const std::shared_ptr<Probe>& probe) {
    return f->mapVoid([probe](MessagePtr m) { probe->record("ran " + std::to_string(testValue(m))); });
};
auto recoverTo99 = [](const FuturePtr& f, const std::shared_ptr<Probe>& probe) {
    return f->recover([probe](const std::string& text) -> MessagePtr {
        probe->record("ran " + text);
        return testMessage(99);
    });
};
auto recoverVoidRecord = [](const FuturePtr& f, const std::shared_ptr<Probe>& probe) {
    return f->recoverVoid([probe](const std::string& text) { probe->record("ran " + text); });
};
auto flatMapPlusTwenty = [](const FuturePtr& f, const std::shared_ptr<Probe>&) {
    return f->flatMap([](MessagePtr m) { return Future::success(testMessage(testValue(m) + 20)); });
};
auto flatMapToFailure = [](const FuturePtr& f, const std::shared_ptr<Probe>&) {
    return f->flatMap([](MessagePtr) { return Future::failure("inner"); });
};
auto flatMapToAsk = [](const FuturePtr& f, const std::shared_ptr<Probe>&) {
    // The inner future completes later, on a worker of its own.
    return f->flatMap([](MessagePtr m) {
        return Future::apply([value = testValue(m)]() -> MessagePtr { return testMessage(value + 30); });
    });
};
auto mapThatThrows = [](const FuturePtr& f, const std::shared_ptr<Probe>&) {
    return f->map([](MessagePtr) -> MessagePtr { throw std::runtime_error("map broke"); });
};
auto recoverThatThrows = [](const FuturePtr& f, const std::shared_ptr<Probe>&) {
    return f->recover([](const std::string&) -> MessagePtr { throw std::runtime_error("recover broke"); });
};
auto flatMapThatThrows = [](const FuturePtr& f, const std::shared_ptr<Probe>&) {
    return f->flatMap([](MessagePtr) -> FuturePtr { throw std::runtime_error("flatMap broke"); });
};

const CombinatorRow kRows[] = {
    {"map on success", false, mapPlusTen, {11, "", false}, ""},
    {"map on failure", true, mapPlusTen, {0, "boom", false}, ""},
    {"mapVoid on success", false, mapVoidRecord, {0, "", true}, "ran 1"},
    {"mapVoid on failure", true, mapVoidRecord, {0, "boom", false}, ""},
    {"recover on success", false, recoverTo99, {1, "", false}, ""},
    {"recover on failure", true, recoverTo99, {99, "", false}, "ran boom"},
    {"recoverVoid on success", false, recoverVoidRecord, {1, "", false}, ""},
    {"recoverVoid on failure", true, recoverVoidRecord, {0, "", true}, "ran boom"},
    {"flatMap on success", false, flatMapPlusTwenty, {21, "", false}, ""},
    {"flatMap on failure", true, flatMapPlusTwenty, {0, "boom", false}, ""},
    {"flatMap to a failed future", false, flatMapToFailure, {0, "inner", false}, ""},
    {"flatMap to a later future", false, flatMapToAsk, {31, "", false}, ""},
    {"map whose function throws", false, mapThatThrows, {0, "map broke", false}, ""},
    {"recover whose function throws", true, recoverThatThrows, {0, "recover broke", false}, ""},
    {"flatMap whose function throws", false, flatMapThatThrows, {0, "flatMap broke", false}, ""},
};

TEST_F(FutureCombinatorTest, OutcomeTable) {
    for (const CombinatorRow& row : kRows) {
        SCOPED_TRACE(row.name);
        auto probe = std::make_shared<Probe>();
        FuturePtr result = row.combine(sourceFuture(row.sourceFails), probe);
        MessagePtr outcome = outcomeOf(result);
        ASSERT_TRUE(outcome);
        if (!row.expected.failure.empty()) {
            EXPECT_EQ(Future::failureText(outcome), row.expected.failure);
        } else if (row.expected.isVoid) {
            EXPECT_EQ(outcome, Actor::VoidIgnore);
        } else {
            ASSERT_FALSE(Future::isFailure(outcome)) << Future::failureText(outcome);
            EXPECT_EQ(testValue(outcome), row.expected.value);
        }
        if (*row.recorded) {
            EXPECT_EQ(probe->events(), std::vector<std::string>{row.recorded});
        } else {
            EXPECT_TRUE(probe->events().empty());
        }
    }
}

TEST_F(FutureCombinatorTest, AContinuationOnAPendingFutureRunsWhenItCompletes) {
    PromisePtr promise = Promise::makePromise(-1);
    FuturePtr mapped = promise->map([](MessagePtr m) -> MessagePtr { return testMessage(testValue(m) * 2); });
    EXPECT_EQ(mapped->state(), Future::PENDING);
    promise->complete(testMessage(21));
    EXPECT_EQ(valueOf(mapped), 42);
}

TEST_F(FutureCombinatorTest, OnSuccessOfACompletedFutureRunsAtOnceOnTheCallingThread) {
    FuturePtr succeeded = Future::success(testMessage(5));
    std::thread::id ranOn;
    int value = 0;
    succeeded->onSuccess([&](MessagePtr m) {
        ranOn = std::this_thread::get_id();
        value = testValue(m);
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(value, 5);
    bool failureRan = false;
    succeeded->onFailure([&](MessagePtr) { failureRan = true; });
    EXPECT_FALSE(failureRan);
}

TEST_F(FutureCombinatorTest, OnSuccessOfAFailedFutureNeverRuns) {
    FuturePtr failed = Future::failure("no");
    bool successRan = false;
    failed->onSuccess([&](MessagePtr) { successRan = true; });
    std::string text;
    failed->onFailure([&](MessagePtr m) { text = Future::failureText(m); });
    EXPECT_FALSE(successRan);
    EXPECT_EQ(text, "no");
}

TEST_F(FutureCombinatorTest, ContinuationsRunInRegistrationOrderAndOnlyOnce) {
    PromisePtr promise = Promise::makePromise(-1);
    auto probe = std::make_shared<Probe>();
    for (int i = 0; i < 3; ++i) {
        promise->onSuccess([probe, i](MessagePtr) { probe->record("success " + std::to_string(i)); });
        promise->onFailure([probe, i](MessagePtr) { probe->record("failure " + std::to_string(i)); });
    }
    promise->complete(testMessage(1));
    promise->complete(std::make_shared<FailureMessage>("late"));
    ASSERT_TRUE(probe->waitFor("success 2"));
    ASSERT_TRUE(ActorCell::waitForCellCount(m_baselineCells + 1, kHangGuard));
    EXPECT_EQ(probe->events(), (std::vector<std::string>{"success 0", "success 1", "success 2"}));
}

TEST_F(FutureCombinatorTest, ApplyCompletesWithWhatTheFunctionReturns) {
    FuturePtr future = Future::apply([]() -> MessagePtr { return testMessage(8); });
    EXPECT_EQ(valueOf(future), 8);
}

TEST_F(FutureCombinatorTest, ApplyWhoseFunctionThrowsFailsInsteadOfHanging) {
    FuturePtr future = Future::apply([]() -> MessagePtr { throw std::runtime_error("work failed"); });
    EXPECT_EQ(failureOf(future), "promise worker stopped: work failed");
    // Its worker is gone, like any actor whose handler threw.
    EXPECT_TRUE(ActorCell::waitForCellCount(m_baselineCells + 1, kHangGuard));
}

TEST_F(FutureCombinatorTest, PipeToTellsSuccessAndFailureAlike) {
    auto probe = std::make_shared<Probe>();
    ActorRef sink = spawn(scripted([probe](ScriptedActor& a) {
                              a.onMessage = [probe](const MessagePtr& m) {
                                  std::string what = Future::isFailure(m) ? "failure " + Future::failureText(m)
                                                                          : "value " + std::to_string(testValue(m));
                                  probe->record(what + " from " + nameOf(Actor::sender()));
                              };
                          }),
                          "Sink");
    Future::success(testMessage(4))->pipeTo(sink);
    ASSERT_TRUE(probe->waitFor("value 4 from (none)"));
    ActorRef other = spawn(scripted([](ScriptedActor&) {}), "Other");
    Future::failure("bad")->pipeTo(sink, other);
    ASSERT_TRUE(probe->waitFor("failure bad from " + nameOf(other)));
}

}  // namespace
