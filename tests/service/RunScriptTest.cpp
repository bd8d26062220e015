// The run command's pair, as scripts/run.sh starts it after its build: the
// agent service against the test cloud on loopback, for a few seconds, then
// stopped as Ctrl-C would stop it.

#include "platform/ServiceTestFolders.h"

#include "agentlib/core/ActorProps.h"
#include "service/RegisterAllProps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;


// Whether the program's registrations give a real agent actor.
bool agentIsRegistered() {
    ActorProps::resetToPlaceholders();
    const std::type_info& placeholder = ActorProps::agent.target_type();
    registerAllProps();
    const bool registered = ActorProps::agent.target_type() != placeholder;
    ActorProps::resetToPlaceholders();
    return registered;
}

TEST(RunScript, CollectorConnectsToTheTestCloudAndStopsCleanly) {
    if (!agentIsRegistered()) {
        GTEST_SKIP() << "the agent actor is not registered in this build (its factory hook is still a "
                        "placeholder), so the collector cannot connect yet";
    }
    ServiceTestFolders folders;
    const std::string home = folders.folder() + "/home";
    const std::string output = folders.folder() + "/output";
    const pid_t script = ::fork();
    ASSERT_GE(script, 0);
    if (script == 0) {
        ::setpgid(0, 0);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv("KESTO_RUN_HOME", home.c_str(), 1);
        const std::string path = std::string(KESTO_SOURCE_DIR) + "/scripts/run-with-test-cloud.sh";
        ::execl("/bin/sh", "sh", path.c_str(), KESTO_SERVICE_PROGRAM, KESTO_CLOUDSIM_PROGRAM, nullptr);
        ::_exit(127);
    }
    // Connected (the test cloud's upgrade with a valid token), then associated
    // (the agent's line once the gate's negotiation is over).
    const bool connected =
        waitFor([&] { return readFileText(output).find("upgraded, token valid") != std::string::npos; }, 60000);
    const bool associated = waitFor(
        [&] { return readFileText(output).find("Negotiation with the server is complete") != std::string::npos; },
        60000);
    ::kill(script, SIGINT);  // as Ctrl-C reaches the script
    const int status = reapProcess(script, 60000);
    EXPECT_TRUE(connected) << readFileText(output);
    EXPECT_TRUE(associated) << readFileText(output);
    EXPECT_EQ(status, 130) << readFileText(output);
    const std::string log = readFileText(home + "/log/KestoAgent.log");
    EXPECT_NE(log.find("Agent system terminating normally."), std::string::npos) << log;
    EXPECT_NE(readFileText(home + "/run/KestoAgent.status").find("State=STOPPED"), std::string::npos);
}

}  // namespace
