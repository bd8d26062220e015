#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ActorTestSupport.h"

namespace {

struct TargetCase {
    uint64_t blockers;
    uint64_t queued;
    int32_t cap;
    uint64_t processors;
    uint64_t maximum;
    uint64_t target;
};

class TargetFormulaTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetFormulaTest, MatchesTheFormula) {
    const TargetCase& c = GetParam();
    EXPECT_EQ(Dispatcher::maximumFor(c.blockers, c.processors, c.cap), c.maximum);
    EXPECT_EQ(Dispatcher::targetFor(c.blockers, c.queued, c.processors, c.cap), c.target);
}

INSTANTIATE_TEST_SUITE_P(Table, TargetFormulaTest,
                         ::testing::Values(TargetCase{0, 0, -1, 8, 8, 1},      // a new pool: one thread
                                           TargetCase{0, 4, -1, 8, 8, 1},      // up to four queued cells
                                           TargetCase{0, 5, -1, 8, 8, 2},      // every five add one
                                           TargetCase{3, 9, 200, 8, 11, 5},    // three blocked, nine queued
                                           TargetCase{0, 100, -1, 8, 8, 8},    // never above the processors
                                           TargetCase{2, 100, -1, 8, 10, 10},  // ... plus the blocked threads
                                           TargetCase{5, 0, 3, 8, 3, 3},       // nor above the cap
                                           TargetCase{0, 0, 0, 8, 0, 0}),      // cap 0: no thread at all
                         [](const ::testing::TestParamInfo<TargetCase>& info) {
                             const TargetCase& c = info.param;
                             return "Blocked" + std::to_string(c.blockers) + "Queued" + std::to_string(c.queued) +
                                    (c.cap < 0 ? std::string("NoCap") : "Cap" + std::to_string(c.cap)) + "On" +
                                    std::to_string(c.processors) + "Cores";
                         });

struct PollWindowCase {
    int64_t lastWaitUs;
    int64_t windowUs;
};

class PollWindowTest : public ::testing::TestWithParam<PollWindowCase> {};

// The window grows only for work that comes back soon: a pool whose work is
// far apart, or that has none, must never spin longer than the base window.
TEST_P(PollWindowTest, FollowsHowSoonWorkCameBack) {
    const PollWindowCase& c = GetParam();
    EXPECT_EQ(Dispatcher::pollWindowFor(std::chrono::microseconds(c.lastWaitUs)).count(), c.windowUs);
}

INSTANTIATE_TEST_SUITE_P(Table, PollWindowTest,
                         ::testing::Values(PollWindowCase{0, 50},          // work at once: the base window
                                           PollWindowCase{20, 50},         // never below it
                                           PollWindowCase{60, 120},        // twice the last wait
                                           PollWindowCase{200, 400},       // up to the longest window
                                           PollWindowCase{201, 50},        // later than that: back to the base
                                           PollWindowCase{1000000, 50},    // an idle pool
                                           PollWindowCase{INT64_MAX, 50}),  // no overflow on the longest wait
                         [](const ::testing::TestParamInfo<PollWindowCase>& info) {
                             return "Waited" + std::to_string(info.param.lastWaitUs) + "us";
                         });

class DispatcherTest : public ActorTest {
protected:
    // A blocking section that ends at once leaves a one-thread pool with a
    // second thread, above its target while nothing blocks.
    static void growByOneThread(const DispatcherPtr& pool) {
        auto probe = std::make_shared<Probe>();
        ActorRef grower = Actor::detachedActorOf(scripted([probe](ScriptedActor& a) {
                                                     a.onMessage = [probe](const MessagePtr&) {
                                                         enterBlocking();
                                                         leaveBlocking();
                                                         probe->record("grown");
                                                     };
                                                 }),
                                                 "Grower", pool);
        grower->tell(ActorRef(), testMessage(1));
        ASSERT_TRUE(probe->waitFor("grown"));
        stopAndWait(grower);
        ASSERT_EQ(pool->stats().threads, 2u);
    }
};

TEST_F(DispatcherTest, ANewPoolHasOneThreadAndDumpsItsCounters) {
    Dispatcher::Tuning tuning;
    tuning.processors = 8;
    DispatcherPtr dispatcher = makeDispatcher(-1, "fresh", tuning);
    Dispatcher::Stats stats = dispatcher->stats();
    EXPECT_EQ(stats.threads, 1u);
    EXPECT_EQ(stats.target, 1u);
    EXPECT_EQ(stats.maximum, 8u);
    CapturingLogger logger;
    dispatcher->dump(6, logger, true);
    ASSERT_GE(logger.lines().size(), 3u);
    EXPECT_EQ(logger.lines()[0], "6 Dispatcher 'fresh' sz:1 min:1 max:8 block:0 queue:0");
    EXPECT_EQ(logger.lines()[1], "6   thread                    actor");
    EXPECT_NE(logger.lines()[2].find("(idle)"), std::string::npos);
}

TEST_F(DispatcherTest, ABlockingSectionGrowsThePoolAndTheSpareThreadRetiresWhenIdle) {
    Dispatcher::Tuning tuning;
    tuning.processors = 2;
    tuning.idleRetireMs = 20;
    DispatcherPtr dispatcher = makeDispatcher(-1, "blocking", tuning);
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();

    ActorRef blocker = Actor::detachedActorOf(scripted([probe, released](ScriptedActor& a) {
                                                  a.onMessage = [probe, released](const MessagePtr&) {
                                                      enterBlocking();
                                                      probe->record("blocked");
                                                      released.wait();
                                                      leaveBlocking();
                                                      probe->record("unblocked");
                                                  };
                                              }),
                                              "Blocker", dispatcher);
    ActorRef other = Actor::detachedActorOf(scripted([probe](ScriptedActor& a) {
                                                a.onMessage = [probe](const MessagePtr&) { probe->record("other ran"); };
                                            }),
                                            "Other", dispatcher);
    blocker->tell(ActorRef(), testMessage(1));
    ASSERT_TRUE(probe->waitFor("blocked"));
    EXPECT_EQ(dispatcher->stats().blockers, 1u);
    EXPECT_GE(dispatcher->stats().threads, 2u);
    // The replacement thread serves the other actor while the first is blocked.
    other->tell(ActorRef(), testMessage(2));
    ASSERT_TRUE(probe->waitFor("other ran"));

    release->set_value();
    ASSERT_TRUE(probe->waitFor("unblocked"));
    EXPECT_EQ(dispatcher->stats().blockers, 0u);
    // Leaving the section stops nothing; the spare thread retires once idle.
    EXPECT_TRUE(eventually([&] { return dispatcher->stats().threads == 1; }));
    stopAndWait(blocker);
    stopAndWait(other);
}

// A pool grown above its target by a blocking section keeps one idle thread
// polling before it parks, as a pool at its target does: a cell told again
// just after its run is taken without a wake-up through the kernel. Parking
// every idle thread of such a pool cost a wake-up per cell, and the threads,
// woken in turn, never stayed idle long enough to retire. The pools take
// turns in blocks, so a machine busy enough to pause polling pauses it for
// both alike. Only the base poll is compared: past it a tell wakes a parked
// thread by design, and only the grown pool has one to wake.
TEST_F(DispatcherTest, APoolAboveItsTargetStillTakesQuickHandOffsWithoutWakeUps) {
    Dispatcher::Tuning tuning;
    tuning.processors = 2;
    tuning.idleRetireMs = 600000;
    tuning.longPolls = false;
    DispatcherPtr atTarget = makeDispatcher(-1, "at-target", tuning);
    DispatcherPtr grown = makeDispatcher(-1, "grown", tuning);
    ASSERT_NO_FATAL_FAILURE(growByOneThread(grown));
    ASSERT_EQ(grown->stats().target, 1u);

    struct Side {
        DispatcherPtr pool;
        ActorRef counter;
        std::shared_ptr<std::atomic<int>> handled = std::make_shared<std::atomic<int>>(0);
        uint64_t wakeUps = 0;
    };
    Side sides[2] = {{atTarget, {}}, {grown, {}}};
    for (Side& side : sides) {
        auto handled = side.handled;
        side.counter = Actor::detachedActorOf(scripted([handled](ScriptedActor& a) {
                                                  a.onMessage = [handled](const MessagePtr&) {
                                                      handled->fetch_add(1, std::memory_order_release);
                                                  };
                                              }),
                                              "Counter", side.pool);
    }
    MessagePtr message = testMessage(1);
    const int blocks = 20;
    const int perBlock = 100;
    const uint64_t rounds = blocks * perBlock;
    // Up to three measurements. One where even the pool at its target
    // missed a quarter of the hand-offs shows nothing: the machine is too
    // busy for polls to show. A grown pool whose idle threads all park
    // unpolled wakes a thread for all but a few, where the pool at its
    // target wakes one for about 1 %, so no measurement of such a pool
    // passes; a busy machine only gets more tries.
    bool lost = false;
    bool passed = false;
    std::vector<std::string> failed;
    std::string tooBusy;
    for (int attempt = 0; attempt < 3 && !passed && !lost; ++attempt) {
        for (Side& side : sides) side.wakeUps = 0;
        for (int block = 0; block < blocks && !lost; ++block) {
            for (Side& side : sides) {
                const uint64_t before = side.pool->stats().wakeUps;
                for (int i = 0; i < perBlock && !lost; ++i) {
                    const int expected = side.handled->load(std::memory_order_acquire) + 1;
                    side.counter->tell(ActorRef(), message);
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (side.handled->load(std::memory_order_acquire) < expected && !lost) {
                        lost = std::chrono::steady_clock::now() > deadline;
                    }
                }
                side.wakeUps += side.pool->stats().wakeUps - before;
            }
        }
        const std::string counts = "at its target " + std::to_string(sides[0].wakeUps) + " wake-ups in " +
                                   std::to_string(rounds) + " hand-offs, above it " +
                                   std::to_string(sides[1].wakeUps);
        if (sides[0].wakeUps > rounds / 4) {
            tooBusy = counts;
        } else if (sides[1].wakeUps <= sides[0].wakeUps + rounds / 2) {
            passed = true;
        } else {
            failed.push_back(counts);
        }
    }
    for (Side& side : sides) stopAndWait(side.counter);
    ASSERT_FALSE(lost) << "a message was never handled";
    if (passed) return;
    for (const std::string& counts : failed) ADD_FAILURE() << counts;
    if (failed.empty()) GTEST_SKIP() << "too busy to compare: " << tooBusy;
}

std::atomic<int> g_endedThreads{0};
void countThreadEnd() { ++g_endedThreads; }

// Threads that leave on their own run the end hook and are awaited, so a
// library's per-thread state is freed before the process's clean-up.
TEST_F(DispatcherTest, ThreadsThatLeaveOnTheirOwnRunTheEndHookAndAreAwaited) {
    g_endedThreads = 0;
    Dispatcher::setThreadEndHook(&countThreadEnd);
    Dispatcher::Tuning tuning;
    tuning.processors = 2;
    tuning.idleRetireMs = 20;
    {
        DispatcherPtr dispatcher = makeDispatcher(-1, "retiring", tuning);
        auto probe = std::make_shared<Probe>();
        ActorRef blocker = Actor::detachedActorOf(scripted([probe](ScriptedActor& a) {
                                                      a.onMessage = [probe](const MessagePtr&) {
                                                          enterBlocking();
                                                          probe->record("blocked");
                                                          leaveBlocking();
                                                      };
                                                  }),
                                                  "Blocker", dispatcher);
        blocker->tell(ActorRef(), testMessage(1));
        ASSERT_TRUE(probe->waitFor("blocked"));
        // The spare thread retires: it leaves on its own.
        EXPECT_TRUE(eventually([&] { return dispatcher->stats().threads == 1 && g_endedThreads >= 1; }));
        EXPECT_TRUE(Dispatcher::awaitDetachedThreads(60000));
        stopAndWait(blocker);
    }
    // The pool thread that stopped with the dispatcher ran the hook too.
    EXPECT_TRUE(eventually([&] { return g_endedThreads >= 2; }));
    EXPECT_TRUE(Dispatcher::awaitDetachedThreads(60000));
    Dispatcher::setThreadEndHook(nullptr);
}

TEST_F(DispatcherTest, ADispatcherReleasedOnItsOwnThreadDoesNotDeadlock) {
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    WeakActorRef weak;
    {
        DispatcherPtr dispatcher = makeDispatcher(-1, "selfdestruct");
        ActorRef actor = Actor::detachedActorOf(scripted([probe, released](ScriptedActor& a) {
                                                    a.onStop = [probe, released] {
                                                        probe->record("stopping");
                                                        released.wait();
                                                    };
                                                }),
                                                "Last", dispatcher);
        weak = actor;
        actor->tell(ActorRef(), Actor::POISON_PILL);
        ASSERT_TRUE(probe->waitFor("stopping"));
    }
    // Now only the pool thread holds the cell, and the cell the dispatcher.
    release->set_value();
    EXPECT_TRUE(eventually([&] {
        CapturingLogger logger;
        dumpDispatchers(6, logger, false);
        return weak.expired() && logger.countContaining("'selfdestruct'") == 0;
    }));
}

TEST_F(DispatcherTest, ABudgetLetsOtherCellsRunBetweenBurstsOfAFloodedOne) {
    Dispatcher::Tuning tuning;
    tuning.processors = 1;
    tuning.runBudget = 10;
    DispatcherPtr dispatcher = makeDispatcher(1, "budget", tuning);
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    ActorRef flooded = Actor::detachedActorOf(scripted([probe, released](ScriptedActor& a) {
                                                  a.onMessage = [probe, released](const MessagePtr& m) {
                                                      if (testValue(m) == 0) {
                                                          probe->record("holding");
                                                          released.wait();
                                                      }
                                                      probe->record("flood " + std::to_string(testValue(m)));
                                                  };
                                              }),
                                              "Flooded", dispatcher);
    ActorRef quiet = Actor::detachedActorOf(scripted([probe](ScriptedActor& a) {
                                                a.onMessage = [probe](const MessagePtr&) { probe->record("quiet"); };
                                            }),
                                            "Quiet", dispatcher);
    flooded->tell(ActorRef(), testMessage(0));
    ASSERT_TRUE(probe->waitFor("holding"));
    for (int i = 1; i <= 100; ++i) flooded->tell(ActorRef(), testMessage(i));
    quiet->tell(ActorRef(), testMessage(1));
    release->set_value();
    ASSERT_TRUE(probe->waitFor("flood 100"));
    ASSERT_TRUE(probe->waitFor("quiet"));
    EXPECT_LT(probe->indexOf("quiet"), probe->indexOf("flood 100"));
    // Per-actor order is kept.
    for (int i = 1; i < 100; ++i) {
        EXPECT_LT(probe->indexOf("flood " + std::to_string(i)), probe->indexOf("flood " + std::to_string(i + 1)));
    }
    stopAndWait(flooded);
    stopAndWait(quiet);
}

// A pool of two threads, one of them idle and parked, for the cases where a
// cell told from the pool's own thread must still find a thread of its own.
class PutOffWakeTest : public DispatcherTest {
protected:
    void SetUp() override {
        DispatcherTest::SetUp();
        Dispatcher::Tuning tuning;
        tuning.processors = 2;
        tuning.idleRetireMs = 600000;
        m_pool = makeDispatcher(-1, "putoff", tuning);
        ASSERT_NO_FATAL_FAILURE(growByOneThread(m_pool));
        m_told = Actor::detachedActorOf(scripted([this](ScriptedActor& a) {
                                            a.onMessage = [this](const MessagePtr&) { m_toldRan = true; };
                                        }),
                                        "Told", m_pool);
    }

    void TearDown() override {
        stopAndWait(m_told);
        m_told.reset();
        m_pool.reset();
        DispatcherTest::TearDown();
    }

    // Waits in the teller's own handler, at most a few seconds.
    bool toldRanWithin() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_toldRan) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    DispatcherPtr m_pool;
    ActorRef m_told;
    std::atomic<bool> m_toldRan{false};
};

TEST_F(PutOffWakeTest, ACellToldJustBeforeItsTellerBlocksRunsMeanwhile) {
    auto probe = std::make_shared<Probe>();
    ActorRef teller = Actor::detachedActorOf(scripted([this, probe](ScriptedActor& a) {
                                                 a.onMessage = [this, probe](const MessagePtr&) {
                                                     m_told->tell(ActorRef(), testMessage(1));
                                                     BlockingSection blocked;
                                                     probe->record(toldRanWithin() ? "ran meanwhile" : "waited for the teller");
                                                     probe->record("checked");
                                                 };
                                             }),
                                             "Teller", m_pool);
    // Both threads asleep: the teller's message wakes one, the other stays asleep.
    ASSERT_TRUE(eventually([&] { return m_pool->stats().parked == 2; }));
    teller->tell(ActorRef(), testMessage(1));
    ASSERT_TRUE(probe->waitFor("checked"));
    EXPECT_EQ(probe->count("ran meanwhile"), 1u) << probe->events().front();
    stopAndWait(teller);
}

TEST_F(PutOffWakeTest, ARunThatGoesOnToItsNextMessageFirstHandsTheToldCellToAnotherThread) {
    auto probe = std::make_shared<Probe>();
    auto go = std::make_shared<std::promise<void>>();
    auto started = go->get_future().share();
    ActorRef teller = Actor::detachedActorOf(scripted([this, probe, started](ScriptedActor& a) {
                                                 a.onMessage = [this, probe, started](const MessagePtr& m) {
                                                     if (testValue(m) == 1) {
                                                         // The second message is queued behind this one by now.
                                                         started.wait();
                                                         m_told->tell(ActorRef(), testMessage(1));
                                                         return;
                                                     }
                                                     // Busy without a blocking section: only another thread
                                                     // can run the told cell now.
                                                     probe->record(toldRanWithin() ? "ran meanwhile" : "waited for the teller");
                                                     probe->record("checked");
                                                 };
                                             }),
                                             "Teller", m_pool);
    // Both threads asleep: the teller's message wakes one, the other stays asleep.
    ASSERT_TRUE(eventually([&] { return m_pool->stats().parked == 2; }));
    teller->tell(ActorRef(), testMessage(1));
    ASSERT_TRUE(eventually([&] { return m_pool->stats().parked == 1; }));
    teller->tell(ActorRef(), testMessage(2));
    go->set_value();
    ASSERT_TRUE(probe->waitFor("checked"));
    EXPECT_EQ(probe->count("ran meanwhile"), 1u) << probe->events().front();
    stopAndWait(teller);
}

// A cell told by a run is kept by the teller's thread only while nothing but
// the runtime's own steps is left of that run: wherever the teller's actor
// runs more code (its abort hook, its stop, its destructor, the handler of a
// message it told itself), the told cell gets the other thread meanwhile.
// Each case waits in that code without a blocking section.
struct KeptCellCase {
    const char* name;
    // Makes and starts the teller, which tells `told` and then waits in its
    // own code with `waitForTold`, recording what it saw.
    std::function<ActorRef(const std::function<void()>& tellTold, const std::function<void()>& waitForTold,
                           const DispatcherPtr& pool)>
        start;
};

void PrintTo(const KeptCellCase& c, std::ostream* out) { *out << c.name; }

// An actor whose destructor is the code that waits.
class WaitsInDestructor : public Actor {
public:
    WaitsInDestructor(std::function<void()> tellTold, std::function<void()> waitForTold)
        : m_tellTold(std::move(tellTold)), m_waitForTold(std::move(waitForTold)) {}
    ~WaitsInDestructor() override { m_waitForTold(); }
    void postStop() override { m_tellTold(); }

private:
    std::function<void()> m_tellTold;
    std::function<void()> m_waitForTold;
};

class KeptCellTest : public PutOffWakeTest, public ::testing::WithParamInterface<KeptCellCase> {};

TEST_P(KeptCellTest, RunsOnTheOtherThreadWhileTheTellerRunsMoreOfItsCode) {
    auto probe = std::make_shared<Probe>();
    auto tellTold = [this] { m_told->tell(ActorRef(), testMessage(1)); };
    auto waitForTold = [this, probe] {
        probe->record(toldRanWithin() ? "ran meanwhile" : "waited for the teller");
        probe->record("checked");
    };
    // Both threads asleep: the teller's start wakes one, the other stays asleep.
    ASSERT_TRUE(eventually([&] { return m_pool->stats().parked == 2; }));
    ActorRef teller = GetParam().start(tellTold, waitForTold, m_pool);
    ASSERT_TRUE(probe->waitFor("checked"));
    EXPECT_EQ(probe->count("ran meanwhile"), 1u) << probe->events().front();
    stopAndWait(teller);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptCellTest,
    ::testing::Values(
        KeptCellCase{"PreStartThenFirstHandler",
                     [](auto tellTold, auto waitForTold, const DispatcherPtr& pool) {
                         return Actor::detachedActorOf(scripted([=](ScriptedActor& a) {
                                                           a.onStart = [=] {
                                                               Actor::tell(Actor::self(), testMessage(1));
                                                               tellTold();
                                                           };
                                                           a.onMessage = [=](const MessagePtr&) { waitForTold(); };
                                                       }),
                                                       "Teller", pool);
                     }},
        KeptCellCase{"FailedHandlerThenAbortHook",
                     [](auto tellTold, auto waitForTold, const DispatcherPtr& pool) {
                         ActorRef teller = Actor::detachedActorOf(scripted([=](ScriptedActor& a) {
                                                                      a.onMessage = [=](const MessagePtr&) {
                                                                          tellTold();
                                                                          throw std::runtime_error("on purpose");
                                                                      };
                                                                      a.onAbortHook = waitForTold;
                                                                  }),
                                                                  "Teller", pool);
                         teller->tell(ActorRef(), testMessage(1));
                         return teller;
                     }},
        KeptCellCase{"LastHandlerThenPostStop",
                     [](auto tellTold, auto waitForTold, const DispatcherPtr& pool) {
                         ActorRef teller = Actor::detachedActorOf(scripted([=](ScriptedActor& a) {
                                                                      a.onMessage = [=](const MessagePtr&) {
                                                                          Actor::tell(Actor::self(), Actor::POISON_PILL);
                                                                          tellTold();
                                                                      };
                                                                      a.onStop = waitForTold;
                                                                  }),
                                                                  "Teller", pool);
                         teller->tell(ActorRef(), testMessage(1));
                         return teller;
                     }},
        KeptCellCase{"PostStopThenDestructor",
                     [](auto tellTold, auto waitForTold, const DispatcherPtr& pool) {
                         ActorRef teller = Actor::detachedActorOf(Props([=] {
                                                                      return static_cast<Actor*>(
                                                                          new WaitsInDestructor(tellTold, waitForTold));
                                                                  }),
                                                                  "Teller", pool);
                         teller->tell(ActorRef(), Actor::POISON_PILL);
                         return teller;
                     }}),
    [](const ::testing::TestParamInfo<KeptCellCase>& info) { return std::string(info.param.name); });

// A cell told from outside the pool just as its idle thread gives up
// polling and parks must still wake it: the thread counts as polling until
// it holds the lock again, so the teller signals nobody, and only the look
// at the queue under the lock before parking finds the cell. The tells are
// spread over every point of the polling stretch; a lost one shows as a
// message never handled. The same holds in a pool grown above its target
// by a blocking section, whose spare thread parks for its retirement.
struct ParkingCase {
    const char* name;
    bool grown;
};

class ParkingTest : public DispatcherTest, public ::testing::WithParamInterface<ParkingCase> {};

TEST_P(ParkingTest, ACellToldAsTheIdleThreadStopsPollingIsNeverLeftAsleep) {
    Dispatcher::Tuning tuning;
    tuning.processors = 1;
    tuning.idleRetireMs = 600000;
    DispatcherPtr pool = makeDispatcher(-1, "parking", tuning);
    if (GetParam().grown) {
        ASSERT_NO_FATAL_FAILURE(growByOneThread(pool));
        ASSERT_EQ(pool->stats().target, 1u);
    }
    std::atomic<int> handled{0};
    ActorRef sleeper = Actor::detachedActorOf(scripted([&handled](ScriptedActor& a) {
                                                  a.onMessage = [&handled](const MessagePtr&) {
                                                      handled.fetch_add(1, std::memory_order_release);
                                                  };
                                              }),
                                              "Sleeper", pool);
    MessagePtr message = testMessage(1);
    const int rounds = 20000;
    int lost = -1;
    for (int round = 0; round < rounds && lost < 0; ++round) {
        sleeper->tell(ActorRef(), message);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handled.load(std::memory_order_acquire) <= round) {
            if (std::chrono::steady_clock::now() > deadline) {
                lost = round;
                break;
            }
            std::this_thread::yield();
        }
        // 0 to 120 µs after the run: before, across and after the end of the poll.
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((round * 7919) % 120000);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    EXPECT_EQ(lost, -1) << "the message of round " << lost << " was never handled";
    stopAndWait(sleeper);
}

INSTANTIATE_TEST_SUITE_P(Table, ParkingTest,
                         ::testing::Values(ParkingCase{"OneThreadAtItsTarget", false},
                                           ParkingCase{"AThreadAboveTheTarget", true}),
                         [](const ::testing::TestParamInfo<ParkingCase>& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, FailedThreadStartsWithinTheWindowOnlyLeaveThePoolSmaller) {
    Dispatcher::Tuning tuning;
    tuning.processors = 4;
    DispatcherPtr dispatcher = makeDispatcher(-1, "failing", tuning);
    setKey("thread-creation-failure-max-ms", "600000");
    setKey("dispatcher-fail-thread-creation", "yes");
    dispatcher->enterBlocking();
    dispatcher->enterBlocking();
    EXPECT_EQ(dispatcher->stats().threads, 1u);
    EXPECT_EQ(dispatcher->stats().target, 3u);
    // The next blocking section tries again and succeeds.
    setKey("dispatcher-fail-thread-creation", "");
    dispatcher->enterBlocking();
    EXPECT_EQ(dispatcher->stats().threads, 4u);
    for (int i = 0; i < 3; ++i) dispatcher->leaveBlocking();
}

class DispatcherDeathTest : public DispatcherTest {};

TEST_F(DispatcherDeathTest, ACapOfZeroEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(makeDispatcher(0, "zero"), ::testing::ExitedWithCode(1), "");
}

TEST_F(DispatcherDeathTest, FailuresLongerThanTheWindowEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DispatcherPtr dispatcher = makeDispatcher(-1, "doomed");
            setKey("thread-creation-failure-max-ms", "0");
            setKey("dispatcher-fail-thread-creation", "1");
            // The first failure records the time; a later one past the window ends the process.
            for (int i = 0; i < 100000; ++i) {
                dispatcher->enterBlocking();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
