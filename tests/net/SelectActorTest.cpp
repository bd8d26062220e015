// The select actor against a recording engine: after every step of a
// scenario, each fd must be registered with exactly the union of the
// directions its pending requests want, and exactly the expected replies
// must have gone out.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "FakePollEngine.h"
#include "actor/ActorTestSupport.h"
#include "agentlib/net/SelectActor.h"

namespace {

enum class SelectStepKind { Request, Cancel, Die, Ready };

struct SelectStep {
    SelectStepKind kind;
    char actor;  // 'A'..'D'
    int fd;
    int ops;                     // Request: -2 leaves ops out
    int64_t timeoutMs;           // Request: -1 leaves the time-out out
    std::map<int, int> ready;    // Ready
    std::map<int, int> engine;   // expected interest afterwards
    std::vector<std::string> replies;  // replies this step adds, "A 10 2"
};

std::shared_ptr<Message> request(int fd, int ops, int64_t timeoutMs) {
    auto message = newMessage(Message::kInternalId);
    auto* selecter = message->protocol.mutable_v1()->mutable_internal()->mutable_selecter();
    selecter->set_fd(fd);
    if (ops != -2) selecter->set_ops(ops);
    if (timeoutMs >= 0) selecter->set_timeout(timeoutMs);
    return message;
}

SelectStep req(char actor, int fd, int ops, std::map<int, int> engine, std::vector<std::string> replies = {},
         int64_t timeoutMs = -1) {
    return SelectStep{SelectStepKind::Request, actor, fd, ops, timeoutMs, {}, std::move(engine), std::move(replies)};
}
SelectStep cancel(char actor, int fd, std::map<int, int> engine) {
    return SelectStep{SelectStepKind::Cancel, actor, fd, -1, -1, {}, std::move(engine),
                {std::string(1, actor) + " " + std::to_string(fd) + " -1"}};
}
SelectStep die(char actor, std::map<int, int> engine) {
    return SelectStep{SelectStepKind::Die, actor, 0, 0, -1, {}, std::move(engine), {}};
}
SelectStep ready(std::map<int, int> bits, std::map<int, int> engine, std::vector<std::string> replies) {
    return SelectStep{SelectStepKind::Ready, ' ', 0, 0, -1, std::move(bits), std::move(engine), std::move(replies)};
}

class SelectActorTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        startSystem();
        m_selectActor = spawn(SelectActor::props(&m_engine), "Selecter");
        for (char name : std::string("ABCDS")) m_requesters[name] = spawnRequester(name);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : m_logger->lines()) std::cerr << line << "\n";
            for (const auto& event : m_probe.events()) std::cerr << "event " << event << "\n";
        }
        m_selectActor->tell(ActorRef(), Actor::POISON_PILL);
        m_engine.wakeup();
        ActorCell::awaitTermination(m_selectActor);
        // Our references would keep the cells alive past the system's end.
        m_selectActor.reset();
        m_requesters.clear();
        ActorTest::TearDown();
    }

    ActorRef spawnRequester(char name) {
        return spawn(scripted([this, name](ScriptedActor& actor) {
                         actor.onMessage = [this, name](const MessagePtr& message) {
                             const auto& selecter = message->v1().internal().selecter();
                             m_probe.record(std::string(1, name) + " " + std::to_string(selecter.fd()) + " " +
                                            std::to_string(selecter.ops()));
                         };
                     }),
                     std::string("Requester") + name);
    }

    // Returns once the select actor has handled everything told before.
    void sync() {
        int fd = --m_syncFd;
        m_selectActor->tell(m_requesters['S'], request(fd, -2, -1));
        m_engine.wakeup();
        ASSERT_TRUE(m_probe.waitFor("S " + std::to_string(fd) + " 7"));
    }

    // The time-out of a wait that starts from now on.
    int64_t nextWaitTimeout() {
        int waits = m_engine.waits();
        m_engine.wakeup();
        EXPECT_TRUE(m_engine.waitForWaits(waits + 1));
        return m_engine.lastTimeoutUs();
    }

    void run(const std::vector<SelectStep>& steps) {
        std::map<std::string, size_t> expected;
        for (size_t i = 0; i < steps.size(); ++i) {
            const SelectStep& step = steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const ActorRef& requester = m_requesters[step.actor];
            switch (step.kind) {
                case SelectStepKind::Request:
                    m_selectActor->tell(requester, request(step.fd, step.ops, step.timeoutMs));
                    m_engine.wakeup();
                    break;
                case SelectStepKind::Cancel:
                    m_selectActor->tell(requester, request(step.fd, -1, -1));
                    m_engine.wakeup();
                    break;
                case SelectStepKind::Die:
                    stopAndWait(requester);
                    m_requesters[step.actor] = spawnRequester(step.actor);
                    break;
                case SelectStepKind::Ready:
                    m_engine.supply(step.ready);
                    break;
            }
            for (const std::string& reply : step.replies) {
                ++expected[reply];
                ASSERT_TRUE(m_probe.waitFor(reply, expected[reply])) << reply;
            }
            sync();
            EXPECT_EQ(m_engine.interest(), step.engine);
            for (const std::string& event : m_probe.events()) {
                if (event[0] == 'S') continue;
                EXPECT_EQ(m_probe.count(event), expected[event]) << "unexpected reply " << event;
            }
        }
    }

    FakePollEngine m_engine;
    ActorRef m_selectActor;
    std::map<char, ActorRef> m_requesters;
    Probe m_probe;
    int m_syncFd = 0;
};

TEST_F(SelectActorTest, EngineInterestIsTheUnionOfPendingRequestsAfterEveryStep) {
    run({
        req('A', 10, 1, {{10, 1}}),
        req('B', 10, 2, {{10, 3}}),
        // A newer request of the same requester replaces the older one.
        req('A', 10, 2, {{10, 2}}),
        req('A', 11, 3, {{10, 2}, {11, 3}}),
        // Partial readiness: only the matching directions are answered.
        ready({{11, 1}}, {{10, 2}}, {"A 11 1"}),
        ready({{10, 2}}, {}, {"A 10 2", "B 10 2"}),
        // Two readers and a writer on one fd: both readers answered, the
        // engine keeps only the writer's direction.
        req('A', 10, 1, {{10, 1}}),
        req('B', 10, 1, {{10, 1}}),
        req('C', 10, 2, {{10, 3}}),
        ready({{10, 1}}, {{10, 2}}, {"A 10 1", "B 10 1"}),
        // Cancellation is acknowledged with the request itself.
        req('A', 10, 1, {{10, 3}}),
        cancel('A', 10, {{10, 2}}),
        cancel('C', 10, {}),
        cancel('D', 12, {}),
        // No direction: answered at once with 7, nothing stored.
        req('A', 13, 0, {}, {"A 13 7"}),
        req('A', 13, 8, {}, {"A 13 7"}),
        req('A', 13, -2, {}, {"A 13 7"}),
        // A zero time-out is answered with 0 after one wait.
        req('A', 14, 1, {}, {"A 14 0"}, 0),
        // A time-out answers only its own request; a replaced request's
        // deadline goes with it.
        req('A', 50, 1, {{50, 1}}, {}, 60'000),
        req('A', 50, 1, {{50, 1}}),
        req('B', 50, 2, {{50, 1}}, {"B 50 0"}, 0),
        cancel('A', 50, {}),
        // A requester's death drops its requests without replies.
        req('A', 15, 1, {{15, 1}}),
        req('A', 16, 2, {{15, 1}, {16, 2}}),
        req('B', 16, 1, {{15, 1}, {16, 3}}),
        die('A', {{16, 1}}),
        die('B', {}),
    });
}

TEST_F(SelectActorTest, AmongManyRequestersEndedOnesAreDroppedWithoutReplies) {
    // More requesters than a sweep after every cycle looks at.
    constexpr int kRequesters = 300;
    constexpr int kFirstFd = 100;
    std::vector<ActorRef> many;
    std::map<int, int> interest;
    for (int i = 0; i < kRequesters; ++i) {
        const std::string name = "M" + std::to_string(i);
        many.push_back(spawn(scripted([this, name](ScriptedActor& actor) {
                                 actor.onMessage = [this, name](const MessagePtr& message) {
                                     const auto& selecter = message->v1().internal().selecter();
                                     m_probe.record(name + " " + std::to_string(selecter.fd()));
                                 };
                             }),
                             name));
        m_selectActor->tell(many.back(), request(kFirstFd + i, 1, -1));
        interest[kFirstFd + i] = 1;
    }
    m_engine.wakeup();
    sync();
    ASSERT_EQ(m_engine.interest(), interest);
    stopAndWait(many[0]);
    stopAndWait(many[1]);
    // The first one's socket turns ready: no reply, and it leaves the engine.
    m_engine.supply({{kFirstFd, 1}, {kFirstFd + 2, 1}});
    ASSERT_TRUE(m_probe.waitFor("M2 " + std::to_string(kFirstFd + 2)));
    sync();
    EXPECT_EQ(m_probe.count("M0 " + std::to_string(kFirstFd)), 0u);
    EXPECT_EQ(m_engine.interest().count(kFirstFd), 0u);
    // The second one's stays quiet: a later cycle's sweep drops it.
    for (int cycles = 0; cycles < 100'000 && m_engine.interest().count(kFirstFd + 1); ++cycles) sync();
    interest.erase(kFirstFd);
    interest.erase(kFirstFd + 1);
    interest.erase(kFirstFd + 2);
    EXPECT_EQ(m_engine.interest(), interest);
    EXPECT_EQ(m_probe.count("M1 " + std::to_string(kFirstFd + 1)), 0u);
}

TEST_F(SelectActorTest, NoCycleRunsWhileNothingIsPending) {
    run({req('A', 20, 1, {{20, 1}}), ready({{20, 1}}, {}, {"A 20 1"})});
    int waits = m_engine.waits();
    sync();
    sync();
    EXPECT_EQ(m_engine.waits(), waits);
}

TEST_F(SelectActorTest, TheWaitEndsAtTheEarliestDeadline) {
    run({req('A', 30, 1, {{30, 1}})});
    // Without deadlines a cycle waits at most ten seconds.
    int64_t timeout = nextWaitTimeout();
    EXPECT_LE(timeout, 10'000'000);
    EXPECT_GT(timeout, 9'000'000);
    m_selectActor->tell(m_requesters['B'], request(31, 1, 5'000));
    m_engine.wakeup();
    sync();
    timeout = nextWaitTimeout();
    EXPECT_LE(timeout, 5'000'000);
    EXPECT_GT(timeout, 1'000'000);
}

TEST_F(SelectActorTest, UnknownReadyFdsLeaveTheEngineWhenChecked) {
    setKey("Selecter.check-for-unknown-fds", "2");
    run({req('A', 40, 1, {{40, 1}})});
    // The engine reports an fd that has no request (e.g. left over).
    m_engine.add(41, 1);
    m_engine.supply({{41, 1}});
    ASSERT_TRUE(m_logger->waitForLine("wakeup for unknown fd: 41"));
    sync();
    EXPECT_EQ(m_engine.interest(), (std::map<int, int>{{40, 1}}));
}

TEST_F(SelectActorTest, AnotherSingletonStopsTheSelectActor) {
    ActorRef watcher = spawn(scripted([this](ScriptedActor& actor) {
                                 actor.onStart = [this] { Actor::watch(m_selectActor); };
                                 actor.onTerminated = [this] { m_probe.record("select actor ended"); };
                             }),
                             "Watcher");
    sync();
    m_selectActor->tell(ActorRef(), std::make_shared<SingletonMessage>("NotDoSelect"));
    ASSERT_TRUE(m_probe.waitFor("select actor ended"));
}

}  // namespace
