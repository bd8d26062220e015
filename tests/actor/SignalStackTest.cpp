#include <csignal>
#include <thread>

#include "ActorTestSupport.h"
#include "agentlib/actor/SystemTimer.h"
#include "agentlib/core/SignalStack.h"

namespace {

// A stack overflow leaves its thread no room for the crash handler: every
// thread of the runtime must bring its own signal stack, not only the thread
// that installed the handler.
class SignalStackTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        startSystem();
    }
};

class RecordingTask : public TimerTask {
public:
    explicit RecordingTask(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) {}
    void run() override { m_probe->record(hasThreadSignalStack() ? "timer: own stack" : "timer: none"); }

private:
    std::shared_ptr<Probe> m_probe;
};

TEST_F(SignalStackTest, EveryRuntimeThreadHasItsOwnSignalStack) {
    auto probe = std::make_shared<Probe>();
    for (const DispatcherPtr& dispatcher : {defaultDispatcher(), makeDispatcher(2, "capped")}) {
        Actor::actorOf(scripted([probe](ScriptedActor& a) {
                  a.onStart = [probe] { probe->record(hasThreadSignalStack() ? "actor: own stack" : "actor: none"); };
              }),
              rootActor(), "Probe", dispatcher);
    }
    ActorCell::timer()->scheduleAfterMs(std::make_shared<RecordingTask>(probe), 0);
    EXPECT_TRUE(probe->waitFor("actor: own stack", 2));
    EXPECT_TRUE(probe->waitFor("timer: own stack"));
    EXPECT_EQ(probe->count("actor: none") + probe->count("timer: none"), 0u);
}

TEST(ThreadSignalStackTest, AThreadGetsOneStackAndGivesBackThePreviousOne) {
    std::thread([] {
        stack_t before{};
        ASSERT_EQ(::sigaltstack(nullptr, &before), 0);
        EXPECT_FALSE(hasThreadSignalStack());
        ensureThreadSignalStack();
        EXPECT_TRUE(hasThreadSignalStack());
        stack_t installed{};
        ASSERT_EQ(::sigaltstack(nullptr, &installed), 0);
        ensureThreadSignalStack();
        stack_t again{};
        ASSERT_EQ(::sigaltstack(nullptr, &again), 0);
        EXPECT_EQ(again.ss_sp, installed.ss_sp);
    }).join();
}

}  // namespace
