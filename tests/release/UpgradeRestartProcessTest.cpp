// The whole self-upgrade across processes: the agent's upgrade half, asked by
// the cloud for another version, downloads the release and its signature
// from the loopback release server, verifies and installs it, re-links the
// agent's executable and ends with status 41; the watchdog (the service
// program under its installed name, on the process back-end) then starts
// the agent again, now on the new release, and keeps watching that process.

#include "BuildPaths.h"
#include "release/UpgradeProcessFixture.h"
#include "SpawnedProgram.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Release names as the builds make them: the purge knows only these.
const std::string kNew = "2026.12-1";

class UpgradeRestartProcessTest : public UpgradeProcessFixture {
protected:
    void SetUp() override {
        prepareInstall();
        m_record = m_folders.folder() + "/started-releases";
        // The running release is the agent's upgrade half; an older release
        // lies beside it, for the purge.
        for (const char* release : {"KestoService-2026.10-1", "KestoService-2026.11-1"}) {
            fs::create_directories(m_install + "/" + release);
            fs::create_symlink(build_paths::upgradeAgentHelper(), m_install + "/" + release + "/KestoService");
        }
        fs::create_symlink(m_install + "/KestoService-2026.11-1/KestoService", agentLink());
        fs::create_symlink(build_paths::serviceProgram(), m_install + "/KestoWatchdogService");
        setRegistryString("tenant-url", nowhere() + "/");
        setRegistryString("tenant-secret", "s3cret-of-the-tenant");
        installServices();
    }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "agent's upgrade half:\n" << readFileText(m_logDir + "/upgrade-half.log") << "\n";
            std::cerr << "watchdog:\n" << readFileText(m_logDir + "/KestoWatchdog.log") << "\n";
            for (const std::string& path : m_server.paths()) std::cerr << "served " << path << "\n";
        }
        stopServices();
    }

    // The agent's upgrade half, run as the installed release: the cloud
    // asks it for `version`.
    int launchUpgradeHalf(const std::string& version) {
        const std::string program = agentLink();
        const std::string base = m_server.base();
        const std::string log = m_logDir + "/upgrade-half.log";
        const pid_t pid = spawnProgram({program, m_install, "2026.11-1", base, version, log});
        EXPECT_GT(pid, 0);
        return pid;
    }
    // The lines the started releases wrote: "<version> <pid> <invoked name>".
    std::vector<std::string> started() {
        std::vector<std::string> lines;
        std::istringstream in(readFileText(m_record));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string m_record;
};

TEST_F(UpgradeRestartProcessTest, TheAgentUpgradesExitsWith41AndTheWatchdogStartsTheNewRelease) {
    // The new release: a tiny program that claims its service name as every
    // service process does on this back-end (the locked pid file), records
    // its version and pid, then runs until it is stopped.
    publish(kNew,
            "#!/bin/sh\n"
            "pidfile=\"$KESTO_RUN_DIR/$KESTO_SERVICE_NAME.pid\"\n"
            "exec 9<>\"$pidfile\"\n"
            "flock -n 9 || exit 1\n"
            "echo $$ > \"$pidfile\"\n"
            "echo \"" + kNew + " $$ $0\" >> '" + m_record + "'\n"
            "exec sleep 300\n");

    const int upgradeHalf = launchUpgradeHalf(kNew);
    ASSERT_GT(upgradeHalf, 0);
    EXPECT_EQ(reapProcess(upgradeHalf, 120000), 41);

    // Both files came from the loopback server; the release is installed in
    // its version folder, executable, and the agent's link points at it with
    // the earlier link kept; the release neither running nor new is gone.
    const std::vector<std::string> served = m_server.paths();
    const std::string path = releasePath(kNew);
    EXPECT_NE(std::find(served.begin(), served.end(), path), served.end());
    EXPECT_NE(std::find(served.begin(), served.end(), path + ".sig"), served.end());
    const std::string installed = m_install + "/KestoService-" + kNew + "/KestoService";
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(fs::read_symlink(agentLink()), installed);
    EXPECT_TRUE(fs::is_symlink(agentLink() + ".old"));
    EXPECT_EQ(fs::read_symlink(agentLink() + ".old"), m_install + "/KestoService-2026.11-1/KestoService");
    EXPECT_FALSE(fs::exists(m_install + "/KestoService-2026.10-1"));
    EXPECT_TRUE(fs::exists(m_install + "/KestoService-2026.11-1"));
    EXPECT_TRUE(started().empty());

    // The watchdog finds the agent stopped and starts it: the new release
    // runs, under the agent's name, as the process the watchdog watches.
    ASSERT_EQ(m_manager.start("KestoWatchdog"), 0);
    if (auto pid = runningServicePid("KestoWatchdog")) m_reap.push_back(*pid);
    ASSERT_TRUE(waitFor([&] { return !started().empty(); }, 60000));
    const std::vector<std::string> lines = started();
    std::istringstream first(lines.front());
    std::string version;
    int pid = 0;
    std::string invoked;
    first >> version >> pid >> invoked;
    EXPECT_EQ(version, kNew);
    EXPECT_EQ(fs::path(invoked).filename(), "KestoAgentService");
    ASSERT_GT(pid, 0);
    m_reap.push_back(pid);
    EXPECT_TRUE(waitFor([&] { return runningServicePid("KestoAgent") == pid; }, 20000));
    EXPECT_TRUE(waitFor(
        [&] {
            return readFileText(m_logDir + "/KestoWatchdog.log").find("Successfully started the requested service") !=
                   std::string::npos;
        },
        20000));
    EXPECT_EQ(started().size(), 1u);
}

}  // namespace
