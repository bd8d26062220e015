// The agent and the watchdog as two real processes of one program (links in
// a scratch install folder, role from the invoked name) keeping each other
// running through the process back-end, with a short tick period.

#include "BuildPaths.h"
#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"

#include "platform/ProcessServiceManager.h"
#include "platform/ServiceRunFiles.h"
#include "service/AgentRegistry.h"
#include "service/ServiceWatcher.h"
#include "LoopbackListener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>

#include <signal.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class SiblingWatchProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_install = m_folders.folder() + "/install";
        m_logDir = m_folders.folder() + "/log";
        fs::create_directories(m_logDir);
        // Two releases of the one program; each service runs one of them.
        for (const char* release : {"release-1", "release-2"}) {
            fs::create_directories(m_install + "/" + release);
            fs::create_symlink(build_paths::serviceProgram(), m_install + "/" + release + "/KestoService");
        }
        // Both on one release: the agent's upgrade test then reads no file
        // (an instrumented build's program is large enough to delay a tick).
        fs::create_symlink("release-2/KestoService", m_install + "/KestoAgentService");
        fs::create_symlink("release-2/KestoService", m_install + "/KestoWatchdogService");
        setRegistryString("install-dir", m_install);
        setRegistryString("log-dir", m_logDir);
        // Everything either service reaches for stays on loopback, at a port
        // nothing listens on.
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(closedLoopbackTcpPort());
        setRegistryString("tenant-url", nowhere + "/");
        setRegistryString("tenant-secret", "s3cret-of-the-tenant");
        setRegistryString("WindowsService.sky-hook-prefix", nowhere + "/recovery/WindowsService-");
        setRegistryString("debug", "1");
        setRegistryString("WindowsService.sibling-check-interval", "1000");
        setRegistryDword("agent-service-error-count", 0);
        setRegistryDword("watchdog-service-error-count", 0);
        for (const auto& [name, exe] : {std::pair<std::string, std::string>{"KestoAgent", "KestoAgentService"},
                                        {"KestoWatchdog", "KestoWatchdogService"}}) {
            ServiceRecord record;
            record.name = name;
            record.binaryPath = m_install + "/" + exe;
            ASSERT_EQ(m_manager.create(record), 0);
        }
    }
    void TearDown() override {
        // Stop the watchdog first, so it starts no agent meanwhile.
        for (const char* name : {"KestoWatchdog", "KestoAgent"}) {
            if (auto pid = runningServicePid(name)) {
                ::kill(*pid, SIGKILL);
                reapProcess(*pid);
            }
        }
        for (int pid : m_reap) reapProcess(pid, 2000);
    }

    int start(const std::string& name) {
        EXPECT_EQ(m_manager.start(name), 0);
        const auto pid = runningServicePid(name);
        EXPECT_TRUE(pid);
        if (pid) m_reap.push_back(*pid);
        return pid ? *pid : -1;
    }
    // The pid running the service once it differs from `old`.
    int restartedPid(const std::string& name, int old) {
        int pid = -1;
        waitFor(
            [&] {
                const auto now = runningServicePid(name);
                if (now && *now != old) pid = *now;
                return pid > 0;
            },
            60000);
        if (pid > 0) m_reap.push_back(pid);
        return pid;
    }
    std::string log(const std::string& file) { return readFileText(m_logDir + "/" + file); }
    int count(const std::string& file, const std::string& text) {
        const std::string all = log(file);
        int n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // Long enough for 120 short ticks on a loaded machine.
    bool waitForText(const std::string& file, const std::string& text, int times = 1) {
        return waitFor([&] { return count(file, text) >= times; }, 240000);
    }
    // Starts the watchdog, which finds the agent stopped and starts it.
    void startBoth(int& agent, int& watchdog) {
        watchdog = start("KestoWatchdog");
        agent = restartedPid("KestoAgent", -1);
        ASSERT_GT(agent, 0);
        ASSERT_TRUE(waitFor([] { return getRegistryDword("agent-init") == 4; }, 60000));
    }
    // Both heartbeat counters, as a third party sees them.
    std::pair<uint32_t, uint32_t> counters() {
        int error = 0;
        auto block = SharedMemoryBlock::open(ServiceWatcher("KestoAgent", "KestoWatchdog", nullptr, nullptr).blockName(),
                                             8, error);
        if (!block) return {0, 0};
        const auto* slots = static_cast<const uint32_t*>(block->data());
        return {slots[0], slots[1]};
    }
    // Waits until each side has beaten `beats` more times.
    bool waitForBeats(uint32_t beats) {
        const auto start = counters();
        return waitFor(
            [&] {
                const auto now = counters();
                return now.first >= start.first + beats && now.second >= start.second + beats;
            },
            60000);
    }

    ServiceTestFolders m_folders;
    TestRegistryRoot m_registry;
    ProcessServiceManager m_manager;
    std::string m_install;
    std::string m_logDir;
    std::vector<int> m_reap;
};

TEST_F(SiblingWatchProcessTest, HealthyPairWritesNoEventsAndAHungAgentIsRestarted) {
    int agent = 0;
    int watchdog = 0;
    startBoth(agent, watchdog);
    // The watchdog's first healthy tick after starting the agent says so;
    // then a few ticks on both sides without any event.
    ASSERT_TRUE(waitForText("KestoWatchdog.log", "WATCHDOG_SERVICE_OKAY KestoAgent"));
    const int okay = count("KestoWatchdog.log", "WATCHDOG_SERVICE_OKAY");
    ASSERT_TRUE(waitForBeats(6));
    EXPECT_EQ(count("KestoWatchdog.log", "WATCHDOG_SERVICE_OKAY"), okay);
    for (const char* event : {"WATCHDOG_SERVICE_OKAY", "WATCHDOG_SERVICE_NO_HEARTBEAT", "WATCHDOG_SERVICE_NOT_STARTED",
                              "WATCHDOG_SERVICE_NOT_INSTALLED", "WATCHDOG_SERVICE_NO_PROGRESS"}) {
        EXPECT_EQ(count("KestoAgent.log", event), 0) << event << log("KestoAgent.log");
    }
    EXPECT_EQ(count("KestoWatchdog.log", "WATCHDOG_SERVICE_NO_HEARTBEAT"), 0) << log("KestoWatchdog.log");

    // Hung: asked to stop on the second dead tick, then started again.
    ASSERT_EQ(::kill(agent, SIGSTOP), 0);
    const int again = restartedPid("KestoAgent", agent);
    ASSERT_GT(again, 0);
    EXPECT_EQ(reapProcess(agent), 0);  // it ended on the stop request, not killed
    EXPECT_EQ(count("KestoWatchdog.log", "WATCHDOG_SERVICE_NO_HEARTBEAT KestoAgent"), 1);
    EXPECT_GE(count("KestoWatchdog.log", "WATCHDOG_SERVICE_NOT_STARTED KestoAgent"), 1);
    const std::string watchdogLog = log("KestoWatchdog.log");
    const auto noHeartbeat = watchdogLog.find("WATCHDOG_SERVICE_NO_HEARTBEAT");
    const auto asked = watchdogLog.find("Asking service to stop", noHeartbeat);
    EXPECT_NE(asked, std::string::npos);
    EXPECT_NE(watchdogLog.find("Asking service to start", asked), std::string::npos);
    // The new agent beats again.
    ASSERT_TRUE(waitFor([] { return getRegistryDword("agent-init") == 4; }, 60000));
    ASSERT_TRUE(waitForBeats(2));
}

TEST_F(SiblingWatchProcessTest, KilledWatchdogIsMovedOntoTheAgentsReleaseAndStarted) {
    fs::remove(m_install + "/KestoWatchdogService");
    fs::create_symlink("release-1/KestoService", m_install + "/KestoWatchdogService");
    int agent = 0;
    int watchdog = 0;
    startBoth(agent, watchdog);
    ASSERT_TRUE(waitForBeats(2));
    ASSERT_EQ(::kill(watchdog, SIGKILL), 0);
    EXPECT_EQ(reapProcess(watchdog), 128 + SIGKILL);
    const int again = restartedPid("KestoWatchdog", watchdog);
    ASSERT_GT(again, 0);
    EXPECT_EQ(fs::read_symlink(m_install + "/KestoWatchdogService").string(), "release-2/KestoService");
    EXPECT_EQ(fs::read_symlink(m_install + "/KestoWatchdogService.old").string(), "release-1/KestoService");
    EXPECT_GE(count("KestoAgent.log", "WATCHDOG_SERVICE_NOT_STARTED KestoWatchdog"), 1);
    ASSERT_TRUE(waitFor([] { return getRegistryDword("watchdog-init") == 4; }));
}

TEST_F(SiblingWatchProcessTest, FailedStartsAreCountedAndRetried) {
    // The agent's release starts, and ends before it runs as the service.
    fs::create_directories(m_install + "/release-3");
    std::ofstream(m_install + "/release-3/KestoService") << "#!/bin/sh\nexit 3\n";
    ::chmod((m_install + "/release-3/KestoService").c_str(), 0755);
    fs::remove(m_install + "/KestoAgentService");
    fs::create_symlink("release-3/KestoService", m_install + "/KestoAgentService");
    start("KestoWatchdog");
    ASSERT_TRUE(waitFor([] { return getRegistryDword("watchdog-service-error-count") >= 2; }, 60000));
    EXPECT_EQ(getRegistryDword("agent-service-error-count"), 0);
    EXPECT_GE(count("KestoWatchdog.log", "UNABLE_TO_START_SERVICE"), 2);
    EXPECT_EQ(count("KestoWatchdog.log", "WATCHDOG_SERVICE_NOT_STARTED KestoAgent"), 1);
}

TEST_F(SiblingWatchProcessTest, StalledAgentIsRestartedForNoProgress) {
    setRegistryString("WindowsService.sibling-check-interval", "250");
    int agent = 0;
    int watchdog = 0;
    startBoth(agent, watchdog);
    // No cloud answers the agent, so its ping value never moves.
    ASSERT_TRUE(waitForText("KestoWatchdog.log", "WATCHDOG_SERVICE_NO_PROGRESS KestoAgent")) << log("KestoWatchdog.log");
    const int again = restartedPid("KestoAgent", agent);
    ASSERT_GT(again, 0);
    EXPECT_EQ(reapProcess(agent), 0);
}

// An agent executable that cannot start never keeps the agent down: the
// watchdog repairs it from its own executable (one program for both roles),
// says what it found, and starts the agent.
struct BrokenAgent {
    const char* name;
    std::function<void(const std::string& install)> arrange;
    const char* found;  // in the watchdog's log
};

class BrokenAgentTest : public SiblingWatchProcessTest, public ::testing::WithParamInterface<BrokenAgent> {};

TEST_P(BrokenAgentTest, TheWatchdogRepairsItAndStartsTheAgent) {
    GetParam().arrange(m_install);
    start("KestoWatchdog");
    ASSERT_GT(restartedPid("KestoAgent", -1), 0) << log("KestoWatchdog.log");
    ASSERT_TRUE(waitFor([] { return getRegistryDword("agent-init") == 4; }, 60000)) << log("KestoWatchdog.log");
    EXPECT_EQ(count("KestoWatchdog.log", GetParam().found), 1) << log("KestoWatchdog.log");
    EXPECT_EQ(fs::read_symlink(m_install + "/KestoAgentService").string(), "release-2/KestoService");
    EXPECT_EQ(getRegistryString("agent-upgrade"), "");
    EXPECT_EQ(count("KestoWatchdog.log", "UNABLE_TO_START_SERVICE"), 0) << log("KestoWatchdog.log");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenAgentTest,
    ::testing::Values(
        BrokenAgent{"Deleted", [](const std::string& install) { fs::remove(install + "/KestoAgentService"); },
                    "KestoAgentService cannot start: missing; repaired as a link to release-2/KestoService"},
        BrokenAgent{"Corrupted",
                    [](const std::string& install) {
                        const std::string agent = install + "/KestoAgentService";
                        fs::remove(agent);
                        std::ofstream(agent) << std::string("\0\0\0\0damaged", 11);
                        ::chmod(agent.c_str(), 0755);
                    },
                    "not a program the system can start (neither ELF nor a script); repaired as a link to "
                    "release-2/KestoService"},
        BrokenAgent{"RefusedReplacement",
                    [](const std::string& install) {
                        // Pending, but with no signature: refused.
                        std::ofstream(install + "/staged") << "#!/bin/sh\necho unsigned\n";
                        setRegistryString("agent-upgrade", install + "/staged");
                    },
                    "Refused the pending replacement"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
