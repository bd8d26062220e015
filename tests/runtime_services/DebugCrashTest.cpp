#include <thread>

#include "actor/ActorTestSupport.h"
#include "agentlib/runtime_services/AgentDebug.h"

namespace {

// In the child of a death test: an actor system whose Debug actor finds
// `xxxcrash` set to `value` at its first DebugProtobuf message. Lines go to
// standard error (no main logger), where the death test reads them.
void crashWith(const std::string& value) {
    auto storage = std::make_shared<StorageVolatile>();
    storage->set("debug", "0");
    storage->set("debug.actor-table-log-path", "");
    storage->set("xxxcrash", value);
    Config::global().reset();
    Config::global().addStorage(storage);
    setMainLogger(nullptr);
    startActorSystem(scripted([](ScriptedActor& a) {
        a.onStart = [] {
            ActorRef debug = createDebugActor();
            Actor::tell(debug, DebugActor::debugMessage(DebugProtobuf_Op_LOG_ACTORS));
        };
    }));
    std::this_thread::sleep_for(kHangGuard);
}

class DebugCrashTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DebugCrashTest, AssertAbortsEvenWithoutAssertionsCompiledIn) {
    EXPECT_DEATH(crashWith("assert"), "Found xxxcrash\\[assert\\]: attempting intentional crash(.|\n)*"
                                      "Assertion failed: false, file AgentDebug, line 60");
}

TEST_F(DebugCrashTest, SystemAssertLogsAndAborts) {
    EXPECT_DEATH(crashWith("systemAssert"), "System Assertion \\[false\\] failed at AgentDebug:64");
}

TEST_F(DebugCrashTest, NullptrEndsTheProcessLikeAnInvalidAccess) {
    EXPECT_DEATH(crashWith("nullptr"), "Found xxxcrash\\[nullptr\\]");
}

}  // namespace
