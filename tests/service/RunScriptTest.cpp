// The run command's pair, as scripts/run.sh starts it after its build: the
// agent service against the test cloud on loopback, for a few seconds, then
// stopped as Ctrl-C would stop it.

#include "BuildPaths.h"
#include "platform/ServiceTestFolders.h"

#include "agentlib/runtime_services/ActorProps.h"
#include "platform/FileRegistryStore.h"
#include "service/AgentRegistry.h"
#include "service/RegisterAllProps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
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

// Starts the run script with the built programs, its output in `output`;
// with an empty home, the script makes its own under `tmp`.
pid_t startRunScript(const std::string& home, const std::string& output, bool snmpd, const std::string& tmp = "") {
    const pid_t script = ::fork();
    if (script == 0) {
        ::setpgid(0, 0);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (home.empty()) {
            ::unsetenv("KESTO_RUN_HOME");
        } else {
            ::setenv("KESTO_RUN_HOME", home.c_str(), 1);
        }
        if (!tmp.empty()) ::setenv("TMPDIR", tmp.c_str(), 1);
        ::setenv("KESTO_RUN_SNMPD", snmpd ? "1" : "0", 1);
        const std::string path = std::string(build_paths::sourceDir()) + "/scripts/run-with-test-cloud.sh";
        ::execl("/bin/sh", "sh", path.c_str(), build_paths::serviceProgram(), build_paths::cloudsimProgram(), nullptr);
        ::_exit(127);
    }
    return script;
}

bool snmpdInstalled() { return ::access("/usr/sbin/snmpd", X_OK) == 0 || std::system("command -v snmpd >/dev/null 2>&1") == 0; }

TEST(RunScript, CollectorConnectsToTheTestCloudAndStopsCleanly) {
    if (!agentIsRegistered()) {
        GTEST_SKIP() << "the agent actor is not registered in this build (its factory hook is still a "
                        "placeholder), so the collector cannot connect yet";
    }
    ServiceTestFolders folders;
    const std::string home = folders.folder() + "/home";
    const std::string output = folders.folder() + "/output";
    const pid_t script = startRunScript(home, output, false);
    ASSERT_GT(script, 0);
    // Connected (the test cloud's upgrade with a valid token), then associated
    // (the agent's line once the gate's negotiation is over).
    const bool connected =
        waitFor([&] { return readFileText(output).find("upgraded, token valid") != std::string::npos; }, 60000);
    const bool associated = waitFor(
        [&] { return readFileText(output).find("Negotiation with the server is complete") != std::string::npos; },
        60000);
    // The watchdog beside it asks for its recovery script (none published)
    // and uploads the machine diagnostics, its first within 36 s.
    const bool fetched = waitFor(
        [&] { return readFileText(output).find(" GET /recovery/KestoService-") != std::string::npos; }, 60000);
    const bool uploaded = waitFor(
        [&] {
            const std::string text = readFileText(output);
            return text.find(" POST /agents/ping/") != std::string::npos &&
                   text.find("machine diagnostics of agent") != std::string::npos;
        },
        90000);
    ::kill(script, SIGINT);  // as Ctrl-C reaches the script
    const int status = reapProcess(script, 60000);
    EXPECT_TRUE(connected) << readFileText(output);
    EXPECT_TRUE(associated) << readFileText(output);
    EXPECT_TRUE(fetched) << readFileText(output);
    EXPECT_TRUE(uploaded) << readFileText(output);
    EXPECT_EQ(status, 130) << readFileText(output);
    EXPECT_EQ(endLeftoverChildren(), "") << readFileText(output);
    const std::string log = readFileText(home + "/log/KestoAgent.log");
    EXPECT_NE(log.find("Agent system terminating normally."), std::string::npos) << log;
    EXPECT_NE(readFileText(home + "/run/KestoAgent.status").find("State=STOPPED"), std::string::npos);
    // Every hook either process used was its real actor.
    const std::string watchdogLog = readFileText(home + "/log/KestoWatchdog.log");
    EXPECT_EQ(log.find("No actor registered for the factory hook"), std::string::npos) << log;
    EXPECT_EQ(watchdogLog.find("No actor registered for the factory hook"), std::string::npos) << watchdogLog;
    // A named home is kept, with a small disk reserve rather than 100 MiB.
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
    }
    EXPECT_LT(bytes, 4u << 20) << "the run's home holds " << bytes << " bytes";
}

// The agent starts its watchdog again when it finds it gone. That watchdog
// is not the one the script started, and it must still end with the run:
// left running, it would start the agent again once the run is over.
TEST(RunScript, AWatchdogTheAgentStartedAgainEndsWithTheRun) {
    if (!agentIsRegistered()) GTEST_SKIP() << "the agent actor is not registered in this build";
    ServiceTestFolders folders;
    const std::string home = folders.folder() + "/home";
    // The registry key as the script leaves it, checked for the sibling
    // every 200 ms rather than every 30 s.
    FileRegistryStore registry(home + "/registry");
    registry.setValue(kAgentRegistryKey, RegistryValue::text("install-dir", home + "/install"));
    registry.setValue(kAgentRegistryKey, RegistryValue::text("log-dir", home + "/log"));
    registry.setValue(kAgentRegistryKey, RegistryValue::number("WindowsService.sibling-check-interval", 200));
    const std::string output = folders.folder() + "/output";
    const pid_t script = startRunScript(home, output, false);
    ASSERT_GT(script, 0);
    const bool associated = waitFor(
        [&] { return readFileText(output).find("Negotiation with the server is complete") != std::string::npos; },
        60000);
    const std::string pidFile = home + "/run/KestoWatchdog.pid";
    const auto holder = [&] {
        const std::string text = readFileText(pidFile);
        return text.empty() ? 0 : std::atoi(text.c_str());
    };
    const int first = holder();
    if (first > 0) ::kill(first, SIGKILL);
    int second = 0;
    const bool restarted = waitFor(
        [&] {
            second = holder();
            return second > 0 && second != first && ::kill(second, 0) == 0;
        },
        30000);
    ::kill(script, SIGINT);
    const int status = reapProcess(script, 60000);
    EXPECT_EQ(endLeftoverChildren(), "") << readFileText(output);
    EXPECT_TRUE(associated) << readFileText(output);
    EXPECT_GT(first, 0) << readFileText(output);
    EXPECT_TRUE(restarted) << readFileText(output);
    EXPECT_EQ(status, 130) << readFileText(output);
    // Stopped by the script, though it never started it. (Under load the
    // agent may have replaced it once more, for a heartbeat it missed.)
    EXPECT_NE(readFileText(output).find("run: stopping KestoWatchdog (pid "), std::string::npos)
        << readFileText(output);
}

// Without KESTO_RUN_HOME the run's folder is a throwaway: nothing of it stays
// in the temporary folder once the run ends.
TEST(RunScript, AThrowawayRunLeavesNothingBehind) {
    if (!agentIsRegistered()) GTEST_SKIP() << "the agent actor is not registered in this build";
    ServiceTestFolders folders;
    const std::string tmp = folders.folder() + "/tmp";
    fs::create_directories(tmp);
    const std::string output = folders.folder() + "/output";
    const pid_t script = startRunScript("", output, false, tmp);
    ASSERT_GT(script, 0);
    const bool connected =
        waitFor([&] { return readFileText(output).find("upgraded, token valid") != std::string::npos; }, 60000);
    ::kill(script, SIGINT);
    EXPECT_EQ(reapProcess(script, 60000), 130) << readFileText(output);
    EXPECT_EQ(endLeftoverChildren(), "") << readFileText(output);
    EXPECT_TRUE(connected) << readFileText(output);
    EXPECT_NE(readFileText(output).find("run: removed " + tmp + "/kesto-run-"), std::string::npos)
        << readFileText(output);
    EXPECT_TRUE(fs::is_empty(tmp)) << readFileText(output);
}

// With snmpd installed, the run shows the collector's main job: the test
// cloud asks it for a walk of the private snmpd's system group and prints
// the rows.
TEST(RunScript, TestCloudPrintsTheWalkOfTheLocalSnmpdThroughTheCollector) {
    if (!agentIsRegistered()) GTEST_SKIP() << "the agent actor is not registered in this build";
    if (!snmpdInstalled()) {
        GTEST_SKIP() << "snmpd is not installed (scripts/install-deps.sh installs it): the run has no device to walk";
    }
    ServiceTestFolders folders;
    const std::string home = folders.folder() + "/home";
    const std::string output = folders.folder() + "/output";
    const pid_t script = startRunScript(home, output, true);
    ASSERT_GT(script, 0);
    const bool walked = waitFor(
        [&] {
            const std::string text = readFileText(output);
            return text.find("rows from 127.0.0.1:") != std::string::npos &&
                   text.find("  1.3.6.1.2.1.1.5.0 = ") != std::string::npos;
        },
        60000);
    const std::string pidLine = readFileText(output);
    ::kill(script, SIGINT);
    const int status = reapProcess(script, 60000);
    EXPECT_TRUE(walked) << readFileText(output);
    EXPECT_EQ(status, 130) << readFileText(output);
    EXPECT_EQ(endLeftoverChildren(), "") << readFileText(output);
    EXPECT_NE(readFileText(output).find("  1.3.6.1.2.1.1.1.0 = \""), std::string::npos) << readFileText(output);
    // The script's snmpd went with it.
    const auto at = pidLine.find("snmpd (pid ");
    ASSERT_NE(at, std::string::npos) << pidLine;
    const pid_t snmpd = static_cast<pid_t>(std::stol(pidLine.substr(at + 11)));
    EXPECT_TRUE(waitFor([&] { return ::kill(snmpd, 0) != 0; }, 10000)) << "snmpd " << snmpd << " still runs";
}

}  // namespace
