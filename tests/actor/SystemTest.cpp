#include <future>

#include "ActorTestSupport.h"
#include "agentlib/actor/SystemTimer.h"

namespace {

class SystemTest : public ActorTest {};

TEST_F(SystemTest, RightAfterStartTheRootIsTheOnlyNewCell) {
    startSystem();
    ActorRef root = rootActor();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name(), "Root");
    EXPECT_EQ(ActorCell::cellCount(), m_baselineCells + 1);
    EXPECT_EQ(defaultDispatcher()->name(), "default");
    EXPECT_TRUE(ActorCell::timer());
}

TEST_F(SystemTest, ASecondStartReplacesRootDispatcherAndTimer) {
    startSystem();
    ActorRef firstRoot = rootActor();
    Dispatcher* firstDispatcher = defaultDispatcher().get();
    SystemTimer* firstTimer = ActorCell::timer();
    stopSystem();
    EXPECT_FALSE(rootActor());
    EXPECT_FALSE(defaultDispatcher());
    EXPECT_EQ(firstRoot->state(), ActorCell::DEAD);

    startSystem();
    EXPECT_NE(rootActor(), firstRoot);
    EXPECT_NE(rootActor()->id(), firstRoot->id());
    EXPECT_NE(defaultDispatcher().get(), firstDispatcher);
    EXPECT_NE(ActorCell::timer(), firstTimer);
    EXPECT_TRUE(shuttingDown.load());
}

TEST_F(SystemTest, ShutdownBeforeStartOnlySetsTheFlag) {
    EXPECT_FALSE(rootActor());
    shutdownActorSystem();
    EXPECT_TRUE(shuttingDown.load());
    EXPECT_FALSE(rootActor());
}

TEST_F(SystemTest, AwaitWaitsForADescendantStuckInABlockingCall) {
    startSystem();
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    spawn(scripted([probe, released](ScriptedActor& a) {
              a.onMessage = [probe, released](const MessagePtr&) {
                  enterBlocking();
                  probe->record("stuck");
                  released.wait();
                  leaveBlocking();
              };
          }),
          "Stuck")
        ->tell(ActorRef(), testMessage(1));
    ASSERT_TRUE(probe->waitFor("stuck"));
    m_started = false;
    shutdownActorSystem();
    auto awaited = std::async(std::launch::async, [] { awaitActorSystem(); });
    // However long it is given, await cannot return while the call blocks.
    EXPECT_EQ(awaited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release->set_value();
    EXPECT_EQ(awaited.wait_for(kHangGuard), std::future_status::ready);
}

TEST_F(SystemTest, AnEmptyPropsThrowsFromStartAndFromCreation) {
    EXPECT_THROW(startActorSystem(Props()), std::bad_function_call);
    EXPECT_FALSE(rootActor());
    EXPECT_TRUE(defaultDispatcher());
    EXPECT_THROW(Actor::detachedActorOf(Props(), "Nobody", defaultDispatcher()), std::bad_function_call);
}

TEST_F(SystemTest, ATellToAnEmptyReferenceIsLoggedAtLevelSevenAndLost) {
    setLogLevel(7);
    Actor::tell(ActorRef(), testMessage(3), ActorRef());
    EXPECT_EQ(m_logger->countContaining("7 Actor (none) sent message to null ActorRef (message: -1001 v1 { internal { "
                                        "test { op: TEST_VALUE value: 3 } } } )"),
              1u);
    Actor::tellAfter(ActorRef(), testMessage(4), 10, ActorRef());
    EXPECT_EQ(m_logger->countContaining("sent message to null ActorRef (message: -1001"), 2u);
}

TEST_F(SystemTest, AnAttachWithoutAnActorStopsTheAdopter) {
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef adopter = spawn(scripted([probe](ScriptedActor& a) { a.onStop = [probe] { probe->record("stopped"); }; }),
                             "Adopter");
    adopter->tell(ActorRef(), std::make_shared<Actor::SystemMessage>(ActorSystemProtobuf_Op_ATTACH_ACTOR));
    ActorCell::awaitTermination(adopter);
    EXPECT_EQ(probe->count("stopped"), 1u);
    EXPECT_EQ(m_logger->countContaining("3 Unhandled exception in actor " + nameOf(adopter) + ": "), 1u);
}

TEST_F(SystemTest, ForwardKeepsTheOriginalSender) {
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef last = spawn(scripted([probe](ScriptedActor& a) {
                              a.onMessage = [probe](const MessagePtr& m) {
                                  probe->record(std::to_string(testValue(m)) + " from " + actorNameText(Actor::sender()));
                              };
                          }),
                          "Last");
    ActorRef middle = spawn(scripted([last](ScriptedActor& a) {
                                a.onMessage = [last](const MessagePtr&) { Actor::forward(last); };
                            }),
                            "Middle");
    ActorRef first = spawn(scripted([middle](ScriptedActor& a) {
                               a.onStart = [middle] { Actor::tell(middle, testMessage(8), Actor::self()); };
                           }),
                           "First");
    EXPECT_TRUE(probe->waitFor("8 from First"));
    for (const ActorRef& ref : {first, middle, last}) stopAndWait(ref);
}

}  // namespace
