// The agent and watchdog services as processes: the real program, started
// and stopped through the process back-end (or run directly where a case
// needs its terminal output), in private folders.

#include "BuildPaths.h"
#include "platform/ServiceTestFolders.h"
#include "ScratchInstall.h"
#include "platform/TestRegistryRoot.h"

#include "agentlib/core/ProcessLaunch.h"
#include "platform/ProcessServiceManager.h"
#include "platform/ServiceRunFiles.h"
#include "service/AgentRegistry.h"
#include "service/ServiceWatcher.h"

#include <Poco/PipeStream.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>

namespace {

namespace fs = std::filesystem;


struct RunResult {
    int status = -1;
    std::string output;
};

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ScratchInstallFolders folders = makeScratchInstall(m_folders.folder(), true);
        m_install = folders.install;
        m_logDir = folders.logDir;
        setRegistryString("tenant-url", "https://acme.example.com/");
        setRegistryString("tenant-secret", "s3cret-of-the-tenant");
        for (const auto& [name, exe] : {std::pair<std::string, std::string>{"KestoAgent", "KestoAgentService"},
                                        {"KestoWatchdog", "KestoWatchdogService"}}) {
            ServiceRecord record;
            record.name = name;
            record.binaryPath = m_install + "/" + exe;
            ASSERT_EQ(m_manager.create(record), 0);
        }
    }
    void TearDown() override {
        for (const char* name : {"KestoAgent", "KestoWatchdog"}) {
            if (auto pid = runningServicePid(name)) {
                ::kill(*pid, SIGKILL);
                reapProcess(*pid);
            }
        }
    }

    // Starts through the process back-end; the pid of the running service.
    int start(const std::string& name) {
        EXPECT_EQ(m_manager.start(name), 0);
        const auto pid = runningServicePid(name);
        EXPECT_TRUE(pid);
        return pid ? *pid : -1;
    }
    bool waitForState(const std::string& name, uint32_t state, ServiceStatus& status) {
        return waitFor([&] { return m_manager.query(name, status) == 0 && status.state == state; });
    }
    bool waitForLog(const std::string& file, const std::string& text) {
        return waitFor([&] { return readFileText(m_logDir + "/" + file).find(text) != std::string::npos; });
    }
    // Where each text first appears in the log, in the order given.
    void expectInOrder(const std::string& file, const std::vector<std::string>& texts) {
        const std::string log = readFileText(m_logDir + "/" + file);
        std::size_t at = 0;
        for (const auto& text : texts) {
            const auto found = log.find(text, at);
            ASSERT_NE(found, std::string::npos) << text << " after position " << at << " in\n" << log;
            at = found;
        }
    }
    // Runs the program under an installed name in the foreground.
    RunResult run(const std::string& exe, const std::string& serviceName) {
        if (serviceName.empty()) {
            ::unsetenv(kServiceNameVariable);
        } else {
            ::setenv(kServiceNameVariable, serviceName.c_str(), 1);
        }
        RunResult result;
        Poco::Pipe out;
        Poco::ProcessHandle handle = launchProcess(m_install + "/" + exe, {}, nullptr, &out, &out);
        Poco::PipeInputStream in(out);
        result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        result.status = handle.wait();
        ::unsetenv(kServiceNameVariable);
        return result;
    }

    ServiceTestFolders m_folders;
    TestRegistryRoot m_registry;
    ProcessServiceManager m_manager;
    std::string m_install;
    std::string m_logDir;
};

TEST_F(ServiceProcessTest, AgentStartsRunsAndStopsOnSigterm) {
    setRegistryString("agent-upgrade-version", "9.9.9");
    const int pid = start("KestoAgent");
    ServiceStatus status;
    ASSERT_TRUE(waitForState("KestoAgent", kServiceRunning, status));
    EXPECT_EQ(status.checkpoint, 0u);
    EXPECT_EQ(status.controlsAccepted, 69u);
    EXPECT_EQ(status.pid, pid);
    ASSERT_TRUE(waitForLog("KestoAgent.log", "Agent system started"));
    EXPECT_EQ(getRegistryDword("agent-init"), 4);
    EXPECT_EQ(getRegistryString("agent-upgrade-version"), "");
    expectInOrder("KestoAgent.log", {"Running service", "Agent received OnStart notification",
                                     "Agent system starting", "Agent system started"});

    ASSERT_EQ(m_manager.stop("KestoAgent"), 0);
    EXPECT_EQ(reapProcess(pid), 0);
    ASSERT_EQ(m_manager.query("KestoAgent", status), 0);
    EXPECT_EQ(status.state, kServiceStopped);
    EXPECT_EQ(status.exitCode, 0u);
    EXPECT_EQ(getRegistryDword("agent-init"), 2);
    expectInOrder("KestoAgent.log", {"Agent received OnStop notification", "Agent system terminating normally."});
    EXPECT_EQ(readFileText(m_logDir + "/KestoAgent.log").find("s3cret-of-the-tenant"), std::string::npos);
}

// A stop while the disk reserve is still being written: the growth gives up,
// and the process ends cleanly rather than destroy its static objects under
// the writing thread.
TEST_F(ServiceProcessTest, AStopDuringTheReserveGrowthEndsCleanly) {
    constexpr uint64_t kWanted = 2000000000;
    setRegistryString("DiskReserve.max-bytes", std::to_string(kWanted));
    const int pid = start("KestoAgent");
    fs::path reserve;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& entry : fs::directory_iterator(m_install)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 12 && name.compare(name.size() - 12, 12, "-reserve.txt") == 0 &&
                fs::file_size(entry.path()) > 0) {
                reserve = entry.path();
                return true;
            }
        }
        return false;
    }));
    ASSERT_EQ(m_manager.stop("KestoAgent"), 0);
    EXPECT_EQ(reapProcess(pid), 0);
    EXPECT_LT(fs::file_size(reserve), kWanted);
    expectInOrder("KestoAgent.log", {"Agent received OnStop notification", "Agent system terminating normally."});
}

TEST_F(ServiceProcessTest, WatchdogStartsRunsAndStopsUnderItsOwnName) {
    setRegistryString("watchdog-upgrade-version", "9.9.9");
    setRegistryString("watchdog-message", "from before");
    const int pid = start("KestoWatchdog");
    ServiceStatus status;
    ASSERT_TRUE(waitForState("KestoWatchdog", kServiceRunning, status));
    EXPECT_EQ(status.controlsAccepted, 69u);
    ASSERT_TRUE(waitForLog("KestoWatchdog.log", "Watchdog system started"));
    EXPECT_EQ(getRegistryDword("watchdog-init"), 4);
    EXPECT_EQ(getRegistryString("watchdog-upgrade-version"), "");
    EXPECT_EQ(getRegistryString("watchdog-message"), "");
    EXPECT_EQ(getRegistryDword("agent-init"), -1);  // the agent's values are not touched
    expectInOrder("KestoWatchdog.log", {"Watchdog received OnStart notification", "Watchdog system starting",
                                        "Watchdog system started"});

    ASSERT_EQ(m_manager.stop("KestoWatchdog"), 0);
    EXPECT_EQ(reapProcess(pid), 0);
    EXPECT_EQ(getRegistryDword("watchdog-init"), 2);
    expectInOrder("KestoWatchdog.log", {"Watchdog received OnStop notification",
                                        "Watchdog system terminating normally."});
    EXPECT_FALSE(fs::exists(m_logDir + "/KestoAgent.log"));
}

TEST_F(ServiceProcessTest, HeartbeatRunsBetweenTheTwoProcesses) {
    ServiceWatcher view("KestoAgent", "KestoWatchdog", nullptr, nullptr);  // only for the block's name
    const int watchdog = start("KestoWatchdog");
    ASSERT_TRUE(waitFor([] { return getRegistryDword("watchdog-init") == 4; }));
    const int agent = start("KestoAgent");
    ASSERT_TRUE(waitFor([] { return getRegistryDword("agent-init") == 4; }));
    // Each side beat once at its start: the watchdog made {1, 2} and moved to
    // 3, the agent saw 3 and moved to 4.
    int error = 0;
    auto block = SharedMemoryBlock::open(view.blockName(), 8, error);
    ASSERT_TRUE(block) << error;
    const auto* slots = static_cast<const uint32_t*>(block->data());
    EXPECT_EQ(slots[0], 3u);
    EXPECT_EQ(slots[1], 4u);
    block.reset();

    ASSERT_EQ(m_manager.stop("KestoAgent"), 0);
    ASSERT_EQ(m_manager.stop("KestoWatchdog"), 0);
    EXPECT_EQ(reapProcess(agent), 0);
    EXPECT_EQ(reapProcess(watchdog), 0);
    // The stopped creator removed its block.
    EXPECT_FALSE(SharedMemoryBlock::open(view.blockName(), 8, error));
}

TEST_F(ServiceProcessTest, KilledAgentIsSeenDeadByTheHeartbeat) {
    // This test plays the watchdog's side of the heartbeat.
    ServiceWatcher watchdog("KestoWatchdog", "KestoAgent", nullptr, "agent-ping-watchdog");
    EXPECT_TRUE(watchdog.beat());
    const int agent = start("KestoAgent");
    ASSERT_TRUE(waitFor([] { return getRegistryDword("agent-init") == 4; }));
    EXPECT_TRUE(watchdog.beat());  // the agent's start beat moved its counter
    ::kill(agent, SIGKILL);
    EXPECT_EQ(reapProcess(agent), 128 + SIGKILL);
    EXPECT_FALSE(watchdog.beat());
    EXPECT_FALSE(watchdog.beat());
    ServiceStatus status;
    ASSERT_EQ(m_manager.query("KestoAgent", status), 0);
    EXPECT_EQ(status.state, kServiceStopped);
}

TEST_F(ServiceProcessTest, WatchdogReplacesAHeartbeatBlockLeftByACrash) {
    ServiceWatcher view("KestoWatchdog", "KestoAgent", nullptr, nullptr);
    const int fd = ::shm_open(view.blockName().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8), 0);
    ::close(fd);
    const int pid = start("KestoWatchdog");
    ASSERT_TRUE(waitForLog("KestoWatchdog.log", "left by an earlier run"));
    ASSERT_TRUE(waitFor([] { return getRegistryDword("watchdog-init") == 4; }));
    ASSERT_EQ(m_manager.stop("KestoWatchdog"), 0);
    EXPECT_EQ(reapProcess(pid), 0);
}

TEST_F(ServiceProcessTest, RunOutsideAServiceManagerFails) {
    const RunResult result = run("KestoAgentService", "");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Service failed to run with error 0x00000427"), std::string::npos)
        << result.output;
}

TEST_F(ServiceProcessTest, SecondCopyIsRefusedAndTheFirstRunsOn) {
    const int pid = start("KestoAgent");
    ServiceStatus status;
    ASSERT_TRUE(waitForState("KestoAgent", kServiceRunning, status));
    const RunResult result = run("KestoAgentService", "KestoAgent");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Service KestoAgent is already running (pid " + std::to_string(pid) + ")"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Service failed to run with error 0x00000420"), std::string::npos);
    EXPECT_NE(readFileText(m_logDir + "/events.log").find("is already running"), std::string::npos);
    ASSERT_EQ(m_manager.query("KestoAgent", status), 0);
    EXPECT_EQ(status.state, kServiceRunning);
    EXPECT_EQ(status.pid, pid);
    ASSERT_EQ(m_manager.stop("KestoAgent"), 0);
    EXPECT_EQ(reapProcess(pid), 0);
}

TEST_F(ServiceProcessTest, MissingLogFolderSettingEndsTheStartWithAReason) {
    ASSERT_TRUE(deleteRegistryValue("log-dir"));
    const RunResult result = run("KestoAgentService", "KestoAgent");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Service KestoAgent cannot start: "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("log-dir"), std::string::npos) << result.output;
    EXPECT_NE(getRegistryString("agent-message").find("log-dir"), std::string::npos);
    const auto written = readServiceStatusFile("KestoAgent");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->state, kServiceStopped);
    EXPECT_EQ(written->exitCode, 1u);
}

TEST_F(ServiceProcessTest, CorruptRegistryEndsTheStartWithAReason) {
    // Every key file of the main key's path replaced by garbage.
    for (const auto& entry : fs::recursive_directory_iterator(m_registry.root())) {
        if (entry.path().filename() == ".values") std::ofstream(entry.path(), std::ios::trunc) << "\x01garbage\tline\n";
    }
    const RunResult result = run("KestoWatchdogService", "KestoWatchdog");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Service KestoWatchdog cannot start: "), std::string::npos) << result.output;
}

TEST_F(ServiceProcessTest, UnusableRunFolderEndsTheRunWithAReason) {
    const std::string file = m_folders.folder() + "/not-a-folder";
    std::ofstream(file) << "x";
    ::setenv("KESTO_RUN_DIR", file.c_str(), 1);
    const RunResult result = run("KestoAgentService", "KestoAgent");
    ::setenv("KESTO_RUN_DIR", (m_folders.folder() + "/run").c_str(), 1);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Service failed to run with error"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(file), std::string::npos) << result.output;
}

TEST_F(ServiceProcessTest, OtherProgramNamesLeaveTheServicesAlone) {
    fs::create_directories(m_install + "/KestoWatchdogService.d");
    fs::create_symlink(build_paths::serviceProgram(), m_install + "/KestoWatchdogService.d/KestoAgentService");
    // A folder named like the watchdog does not make the agent one.
    const RunResult agent = run("KestoWatchdogService.d/KestoAgentService", "KestoWatchdog");
    EXPECT_EQ(agent.status, 1);
    EXPECT_NE(agent.output.find("0x00000427"), std::string::npos) << agent.output;
}

}  // namespace
