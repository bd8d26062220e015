#include <future>

#include "ActorTestSupport.h"

namespace {

class LifecycleTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        startSystem();
    }
};

TEST_F(LifecycleTest, PreStartRunsBeforeTheFirstMessageAndPostStopAfterTheLast) {
    auto probe = std::make_shared<Probe>();
    ActorRef actor = spawn(scripted([probe](ScriptedActor& a) {
                               a.onStart = [probe] { probe->record("preStart"); };
                               a.onMessage = [probe](const MessagePtr& m) {
                                   probe->record("message " + std::to_string(testValue(m)));
                               };
                               a.onStop = [probe] { probe->record("postStop"); };
                           }),
                           "Worker");
    // Told before the parent adopted the actor: kept for after preStart.
    actor->tell(ActorRef(), testMessage(1));
    actor->tell(ActorRef(), testMessage(2));
    ASSERT_TRUE(probe->waitFor("message 2"));
    stopAndWait(actor);
    EXPECT_EQ(probe->events(), (std::vector<std::string>{"preStart", "message 1", "message 2", "postStop"}));
}

TEST_F(LifecycleTest, PoisonPillTwiceStopsOnceAndTheParentHearsOnce) {
    auto probe = std::make_shared<Probe>();
    ActorRef parent = spawn(scripted([probe](ScriptedActor& a) {
                                a.onStart = [probe] {
                                    ActorRef child = Actor::actorOf(scripted([probe](ScriptedActor& c) {
                                                                        c.onStop = [probe] { probe->record("child postStop"); };
                                                                    }),
                                                                    "Child");
                                    child->tell(ActorRef(), Actor::POISON_PILL);
                                    child->tell(ActorRef(), Actor::POISON_PILL);
                                };
                                a.onMessage = [probe](const MessagePtr& m) {
                                    if (m == Actor::TERMINATED) probe->record("terminated");
                                };
                            }),
                            "Parent");
    ASSERT_TRUE(probe->waitFor("child postStop"));
    // The parent is not watching: the death only updates its children.
    parent->tell(ActorRef(), testMessage(7));
    stopAndWait(parent);
    EXPECT_EQ(probe->count("child postStop"), 1u);
    EXPECT_EQ(probe->count("terminated"), 0u);
}

TEST_F(LifecycleTest, ChildrenStopBeforeTheParentsPostStop) {
    auto probe = std::make_shared<Probe>();
    auto childProps = [probe](const std::string& name) {
        return scripted([probe, name](ScriptedActor& c) {
            c.onStop = [probe, name] { probe->record(name + " postStop"); };
        });
    };
    ActorRef parent = spawn(scripted([probe, childProps](ScriptedActor& a) {
                                a.onStart = [childProps, probe] {
                                    Actor::actorOf(childProps("A"), "A");
                                    Actor::actorOf(childProps("B"), "B");
                                    probe->record("children made");
                                };
                                a.onStop = [probe] { probe->record("parent postStop"); };
                            }),
                            "Parent");
    ASSERT_TRUE(probe->waitFor("children made"));
    stopAndWait(parent);
    int parentStop = probe->indexOf("parent postStop");
    ASSERT_GE(parentStop, 0);
    EXPECT_LT(probe->indexOf("A postStop"), parentStop);
    EXPECT_LT(probe->indexOf("B postStop"), parentStop);
    EXPECT_GE(probe->indexOf("A postStop"), 0);
    EXPECT_GE(probe->indexOf("B postStop"), 0);
}

TEST_F(LifecycleTest, WatchOnADeadActorIsAnsweredWithTerminated) {
    auto probe = std::make_shared<Probe>();
    ActorRef victim = spawn(scripted([](ScriptedActor&) {}), "Victim");
    stopAndWait(victim);
    ActorRef watcher = spawn(scripted([probe, victim](ScriptedActor& a) {
                                 a.onStart = [victim] { Actor::watch(victim); };
                                 a.onTerminated = [probe, victim] {
                                     probe->record(Actor::sender() == victim ? "terminated from victim" : "other");
                                 };
                             }),
                             "Watcher");
    ASSERT_TRUE(probe->waitFor("terminated from victim"));
    // Anything else told to the dead actor vanishes without a log line.
    size_t linesBefore = m_logger->lines().size();
    victim->tell(ActorRef(), testMessage(3));
    stopAndWait(watcher);
    EXPECT_EQ(probe->count("terminated from victim"), 1u);
    for (size_t i = linesBefore; i < m_logger->lines().size(); ++i) {
        EXPECT_EQ(m_logger->lines()[i].find("Victim"), std::string::npos) << m_logger->lines()[i];
    }
}

TEST_F(LifecycleTest, AParentThatWatchesItsChildGetsExactlyOneTerminated) {
    auto probe = std::make_shared<Probe>();
    ActorRef parent = spawn(scripted([probe](ScriptedActor& a) {
                                a.onStart = [] {
                                    ActorRef child = Actor::watch(Actor::actorOf(scripted([](ScriptedActor&) {}), "Kid"));
                                    child->tell(Actor::self(), Actor::POISON_PILL);
                                };
                                a.onTerminated = [probe] { probe->record("terminated " + actorNameText(Actor::sender())); };
                                a.onMessage = nullptr;
                            }),
                            "Parent");
    ASSERT_TRUE(probe->waitFor("terminated Kid"));
    stopAndWait(parent);
    EXPECT_EQ(probe->count("terminated Kid"), 1u);
}

TEST_F(LifecycleTest, TheDefaultTerminatedHandlerStopsTheWatcher) {
    auto probe = std::make_shared<Probe>();
    ActorRef target = spawn(scripted([](ScriptedActor&) {}), "Target");
    ActorRef watcher = spawn(scripted([probe, target](ScriptedActor& a) {
                                 a.onStart = [target, probe] {
                                     Actor::watch(target);
                                     probe->record("watching");
                                 };
                                 a.onStop = [probe] { probe->record("watcher stopped"); };
                             }),
                             "Watcher");
    ASSERT_TRUE(probe->waitFor("watching"));
    target->tell(ActorRef(), Actor::POISON_PILL);
    ASSERT_TRUE(probe->waitFor("watcher stopped"));
    ActorCell::awaitTermination(watcher);
    EXPECT_EQ(watcher->state(), ActorCell::DEAD);
}

TEST_F(LifecycleTest, InChildWaitNoMessageIsDelivered) {
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    ActorRef parent = spawn(
        scripted([probe, released](ScriptedActor& a) {
            a.onStart = [probe, released] {
                // A child that keeps the parent in CHILDWAIT until the test lets go.
                ActorRef child = Actor::actorOf(scripted([released](ScriptedActor& c) {
                                                    c.onStop = [released] { released.wait(); };
                                                }),
                                                "Slow", makeDispatcher(-1, "slow"));
                probe->record("ready");
            };
            a.onMessage = [probe](const MessagePtr& m) { probe->record("message " + std::to_string(testValue(m))); };
        }),
        "Parent");
    ASSERT_TRUE(probe->waitFor("ready"));
    parent->tell(ActorRef(), Actor::POISON_PILL);
    parent->tell(ActorRef(), testMessage(9));
    parent->tell(ActorRef(), Actor::POISON_PILL);
    release->set_value();
    ActorCell::awaitTermination(parent);
    EXPECT_EQ(probe->count("message 9"), 0u);
}

TEST_F(LifecycleTest, TheRootAndItsChildrenHaveTheirPaths) {
    auto probe = std::make_shared<Probe>();
    auto grandchild = std::make_shared<std::promise<ActorRef>>();
    ActorRef child = spawn(scripted([grandchild](ScriptedActor& a) {
                               a.onStart = [grandchild] {
                                   grandchild->set_value(Actor::actorOf(scripted([](ScriptedActor&) {}), "B"));
                               };
                           }),
                           "A");
    ActorRef b = grandchild->get_future().get();
    EXPECT_EQ(pathOf(rootActor()), "/Root(" + std::to_string(rootActor()->id()) + ")");
    EXPECT_EQ(pathOf(b), "/A(" + std::to_string(child->id()) + ")/B(" + std::to_string(b->id()) + ")");
    EXPECT_EQ(pathOf(ActorRef()), "(none)");
    EXPECT_EQ(nameOf(ActorRef()), "(none)");
    EXPECT_EQ(actorNameText(ActorRef()), "(none)");
    EXPECT_EQ(actorNameText(b), "B");

    ActorRef detached = Actor::detachedActorOf(scripted([](ScriptedActor&) {}), "X", defaultDispatcher());
    EXPECT_EQ(pathOf(detached), "?X(" + std::to_string(detached->id()) + ")");
    stopAndWait(detached);
    stopAndWait(child);
}

TEST_F(LifecycleTest, StateNamesCoverEveryStateAndUnknownValues) {
    const std::vector<std::string> names = {"CREATE",     "PRESTART",  "IDLE",     "RECEIVE",
                                            "POISONPILL", "CHILDWAIT", "POSTSTOP", "DEAD"};
    for (int state = 0; state < 8; ++state) EXPECT_EQ(stateName(state), names[state]);
    EXPECT_EQ(stateName(8), "(unknown 8)");
    EXPECT_EQ(stateName(-1), "(unknown -1)");
}

TEST_F(LifecycleTest, TheActorTableShowsTheRootWithoutParentAndSkipsIdleActors) {
    auto probe = std::make_shared<Probe>();
    ActorRef idle = spawn(scripted([probe](ScriptedActor& a) { a.onStart = [probe] { probe->record("up"); }; }),
                          "Sleeper");
    ASSERT_TRUE(probe->waitFor("up"));
    // The cell goes back to IDLE right after preStart.
    for (int i = 0; i < 1000 && idle->state() != ActorCell::IDLE; ++i) std::this_thread::yield();
    CapturingLogger all;
    ActorCell::dumpActorTable(6, true, all);
    bool rootRow = false;
    for (const std::string& line : all.lines()) {
        if (line.find("Root(") != std::string::npos && line.find("(none)") != std::string::npos) rootRow = true;
    }
    EXPECT_TRUE(rootRow);
    EXPECT_EQ(all.countContaining("Sleeper("), 1u);
    EXPECT_EQ(all.countContaining("extant actors; "), 1u);
    EXPECT_EQ(all.countContaining("Dispatcher 'default' sz:"), 1u);

    if (idle->state() == ActorCell::IDLE) {
        CapturingLogger busy;
        ActorCell::dumpActorTable(6, false, busy);
        EXPECT_EQ(busy.countContaining("Sleeper("), 0u);
        EXPECT_EQ(busy.countContaining("(showing only non-idle actors)"), 1u);
    }
    stopAndWait(idle);
}

TEST_F(LifecycleTest, ShutdownLeavesNoCellAndNoMessageBehind) {
    auto probe = std::make_shared<Probe>();
    // A small tree that exchanges messages and watches itself.
    ActorRef hub = spawn(scripted([probe](ScriptedActor& a) {
                             a.onStart = [probe] {
                                 for (int i = 0; i < 5; ++i) {
                                     ActorRef echo = Actor::actorOf(
                                         scripted([](ScriptedActor& e) {
                                             e.onMessage = [](const MessagePtr& m) {
                                                 Actor::tell(Actor::sender(), m, Actor::self());
                                             };
                                         }),
                                         "Echo" + std::to_string(i));
                                     Actor::watch(echo);
                                     Actor::tell(echo, testMessage(i), Actor::self());
                                 }
                             };
                             a.onMessage = [probe](const MessagePtr& m) {
                                 probe->record("echo " + std::to_string(testValue(m)));
                             };
                         }),
                         "Hub");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(probe->waitFor("echo " + std::to_string(i)));
    hub.reset();
    stopSystem();
    ASSERT_TRUE(ActorCell::waitForCellCount(m_baselineCells, kHangGuard));
    EXPECT_EQ(Message::liveCount(), m_baselineMessages);
    CapturingLogger table;
    ActorCell::dumpActorTable(6, true, table);
    EXPECT_EQ(table.countContaining(std::to_string(ActorCell::cellCount()) + " extant actors; " +
                                    std::to_string(m_baselineMessages) + " extant messages"),
              1u);
}

TEST_F(LifecycleTest, ATraceLineShowsEveryReceivedMessageAtLevelEight) {
    setLogLevel(8);
    auto probe = std::make_shared<Probe>();
    ActorRef actor = spawn(scripted([probe](ScriptedActor& a) {
                               a.onMessage = [probe](const MessagePtr&) { probe->record("got"); };
                           }),
                           "Traced");
    actor->tell(ActorRef(), testMessage(4));
    ASSERT_TRUE(probe->waitFor("got"));
    setLogLevel(6);
    EXPECT_GE(m_logger->countContaining("8 <- (none) -1001 v1 { internal { test {"), 1u);
    stopAndWait(actor);
}

// A child attached through ATTACH_ACTOR to a parent that is stopping, or that
// is already dead, must never keep the parent alive nor sit in CREATE for ever.
TEST_F(LifecycleTest, AChildAttachedToAStoppingParentStopsWithIt) {
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    ActorRef parent = spawn(scripted([probe, released](ScriptedActor& a) {
                                a.onStart = [probe, released] {
                                    Actor::actorOf(scripted([probe, released](ScriptedActor& c) {
                                                       c.onStop = [probe, released] {
                                                           probe->record("slow stopping");
                                                           released.wait();
                                                       };
                                                   }),
                                                   "Slow", makeDispatcher(-1, "slow"));
                                    probe->record("ready");
                                };
                                a.onStop = [probe] { probe->record("parent stopped"); };
                            }),
                            "Parent");
    ASSERT_TRUE(probe->waitFor("ready"));
    parent->tell(ActorRef(), Actor::POISON_PILL);
    // The parent is in CHILDWAIT until the slow child lets go.
    ASSERT_TRUE(probe->waitFor("slow stopping"));
    Actor::actorOf(scripted([probe](ScriptedActor& c) { c.onStop = [probe] { probe->record("late stopped"); }; }),
                   parent, "Late", defaultDispatcher());
    release->set_value();
    EXPECT_TRUE(probe->waitFor("late stopped"));
    EXPECT_TRUE(probe->waitFor("parent stopped"));
}

TEST_F(LifecycleTest, AChildAttachedToADeadParentStopsAndDropsWhatItIsTold) {
    auto probe = std::make_shared<Probe>();
    ActorRef parent = spawn(scripted([](ScriptedActor&) {}), "Parent");
    stopAndWait(parent);
    ActorRef orphan = Actor::actorOf(scripted([probe](ScriptedActor& c) {
                                         c.onMessage = [probe](const MessagePtr&) { probe->record("delivered"); };
                                         c.onStop = [probe] { probe->record("orphan stopped"); };
                                     }),
                                     parent, "Orphan", defaultDispatcher());
    ASSERT_TRUE(probe->waitFor("orphan stopped"));
    ActorCell::awaitTermination(orphan);
    for (int i = 1; i <= 100; ++i) orphan->tell(ActorRef(), testMessage(i));
    // The watch queues behind the hundred messages: its answer shows they were
    // taken from the mailbox and dropped.
    spawn(scripted([probe, orphan](ScriptedActor& w) {
              w.onStart = [orphan] { Actor::watch(orphan); };
              w.onTerminated = [probe] { probe->record("orphan gone"); };
          }),
          "Watcher");
    EXPECT_TRUE(probe->waitFor("orphan gone"));
    EXPECT_EQ(probe->count("delivered"), 0u);
    EXPECT_EQ(orphan->state(), ActorCell::DEAD);
}

}  // namespace
