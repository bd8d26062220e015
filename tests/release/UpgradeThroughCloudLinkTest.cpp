// The self-upgrade as the cloud drives it, with nothing stood in: the
// service program runs as the agent and the watchdog (process back-end,
// private registry, state and run folders), the agent keeps its link to the
// test cloud over TLS, the cloud asks it on the gate for another version,
// the agent downloads the signed release from the loopback release server,
// installs it and ends with status 41, and the watchdog starts the agent
// again on the new release, which links up with the cloud once more and
// reports the version it now runs.

#include "BuildPaths.h"
#include "release/UpgradeProcessFixture.h"

#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/GateScript.h"
#include "cloudsim/lib/TestCertificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Release names in the form the builds give them; the purge knows it.
const std::string kRunning = "release-2026-w50.git.00c0ffee";
const std::string kCloudNewVersion = "release-2026-w51.git.0badcafe";
const std::string kStale = "release-2026-w48.git.0000dead";
const std::string kSecret = "tenant-secret-of-the-upgrade";
constexpr int kStartLimitMs = 120000;

// The schema marks the older request deprecated; the cloud may still send it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void olderUpgradeRequest(GateMsg& gate) { gate.mutable_upgrade()->set_url("https://127.0.0.1:1/kesto.tgz"); }
#pragma GCC diagnostic pop

class UpgradeThroughCloudLinkTest : public UpgradeProcessFixture {
protected:
    UpgradeThroughCloudLinkTest() : m_sim(tlsCloud()) {}

    static cloudsim::CloudSimOptions tlsCloud() {
        cloudsim::CloudSimOptions options;
        options.tls = true;
        return options;
    }

    void SetUp() override {
        prepareInstall();
        // The running release is the service program; an older release
        // lies beside it for the purge. Both services run the running one.
        for (const std::string& release : {kStale, kRunning}) {
            fs::create_directories(m_install + "/KestoService-" + release);
            fs::create_symlink(build_paths::serviceProgram(), m_install + "/KestoService-" + release + "/KestoService");
        }
        const std::string running = m_install + "/KestoService-" + kRunning + "/KestoService";
        fs::create_symlink(running, agentLink());
        fs::create_symlink(running, m_install + "/KestoWatchdogService");

        m_sim.setSecret(kSecret);
        cloudsim::GateScript gate;
        gate.enabled = true;
        gate.opening = cloudsim::GateOpening::Continue;
        m_sim.setGate(gate);
        // Both services inherit the trust in the test cloud's CA.
        ::setenv("SSL_CERT_FILE", cloudsim::TestCertificates::shared()->caFile().c_str(), 1);

        setRegistryString("tenant-url", m_sim.baseUrl());
        setRegistryString("tenant-secret", kSecret);
        setRegistryString("AgentControl.override-url", m_sim.baseUrl());
        // The build of the running release: the one version the agent
        // reports in place of the program's own.
        setRegistryString("kesto-version-override", kRunning);
        setRegistryString("ReleaseManager.unzip-path", "bin");
        setRegistryDword("DiskReserve.max-bytes", 1048576);
        setRegistryDword("DiskReserve.margin-bytes", 4096);
        setRegistryDword("HealthMonitor.enable", 0);
        installServices();
    }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "agent:\n" << readFileText(m_logDir + "/KestoAgent.log") << "\n";
            std::cerr << "watchdog:\n" << readFileText(m_logDir + "/KestoWatchdog.log") << "\n";
            for (const std::string& path : m_server.paths()) std::cerr << "served " << path << "\n";
            for (const auto& record : m_sim.connections()) {
                std::cerr << "cloud connection " << record.index << " " << record.path << " status "
                          << record.answeredStatus << " version " << record.header("Kesto-Agent-Version") << "\n";
            }
        }
        stopServices();
        m_sim.stop();
        ::unsetenv("SSL_CERT_FILE");
    }

    std::string agentLog() const { return readFileText(m_logDir + "/KestoAgent.log"); }

    // The new release: a zip whose "bin/KestoService" is a build of the
    // program for version kCloudNewVersion. Rebuilding the program for a test would take
    // minutes, so the build is the program itself behind a launcher that
    // records, as the build's own version, kCloudNewVersion in the local settings, then
    // runs it under the name it was invoked by (which picks the role).
    void publishNewRelease() {
        const std::string program = build_paths::serviceProgram();
        const std::string launcher = "#!/bin/bash\n"
                                     "'" + program + "' -set kesto-version-override '" + kCloudNewVersion + "' > /dev/null || exit 1\n"
                                     "exec -a \"$0\" '" + program + "' \"$@\"\n";
        const std::string zip = makeZip({{"bin/KestoService", launcher, 0100644}});
        publish(kCloudNewVersion, zip);
    }

    // The newest cloud-link connection the test cloud upgraded for an agent
    // that reported `version`, waited for; -1 when none came.
    long cloudLinkOf(const std::string& version, long after = -1) {
        long found = -1;
        m_sim.waitFor(
            [&](const std::vector<cloudsim::ConnectionRecord>& records) {
                for (const auto& record : records) {
                    if (static_cast<long>(record.index) > after && record.upgraded &&
                        record.path.find("/api") != std::string::npos &&
                        record.header("Kesto-Agent-Version") == version) {
                        found = static_cast<long>(record.index);
                    }
                }
                return found >= 0;
            },
            std::chrono::milliseconds(kStartLimitMs));
        return found;
    }

    // The pid running the service once it is not `old`.
    int servicePidOtherThan(const std::string& name, int old) {
        int pid = -1;
        waitFor(
            [&] {
                const auto now = runningServicePid(name);
                if (now && *now != old) pid = *now;
                return pid > 0;
            },
            kStartLimitMs);
        return pid;
    }

    cloudsim::CloudSim m_sim;
};

TEST_F(UpgradeThroughCloudLinkTest, TheCloudAsksTheAgentUpgradesAndComesBackOnTheNewRelease) {
    publishNewRelease();

    // The watchdog finds the agent stopped and starts it; the agent links up
    // with the cloud, reporting the running release.
    ASSERT_EQ(m_manager.start("KestoWatchdog"), 0);
    if (auto pid = runningServicePid("KestoWatchdog")) m_reap.push_back(*pid);
    const int agent = servicePidOtherThan("KestoAgent", -1);
    ASSERT_GT(agent, 0);
    const long first = cloudLinkOf(kRunning);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(waitFor([&] { return agentLog().find("Negotiation with the server is complete") != std::string::npos; },
                        kStartLimitMs));
    const auto link = static_cast<std::size_t>(first);

    // The older request form is refused; the link and the agent stay.
    ASSERT_TRUE(m_sim.sendRecords(link, {cloudsim::cloudGate(olderUpgradeRequest)}));
    ASSERT_TRUE(waitFor(
        [&] { return agentLog().find("The cloud sent an unsupported Upgrade message") != std::string::npos; },
        kStartLimitMs));
    EXPECT_EQ(m_sim.liveCloudLink(), first);
    EXPECT_EQ(runningServicePid("KestoAgent"), agent);

    // The version request: the agent fetches, verifies, installs, and ends
    // with the status that asks for a start on the new release.
    ASSERT_TRUE(m_sim.sendRecords(link, {cloudsim::cloudGate([&](GateMsg& gate) {
                                      gate.mutable_get_version_source()->set_base_url(m_server.base());
                                      gate.mutable_get_version_source()->set_version(kCloudNewVersion);
                                  })}));
    EXPECT_EQ(reapProcess(agent, kStartLimitMs), 41);
    const std::string log = agentLog();
    EXPECT_NE(log.find("Server told us to fetch version " + kCloudNewVersion + " from " + m_server.base()), std::string::npos);
    EXPECT_NE(log.find("upgrade complete -- restarting"), std::string::npos);

    const std::vector<std::string> served = m_server.paths();
    const std::string path = releasePath(kCloudNewVersion);
    EXPECT_NE(std::find(served.begin(), served.end(), path), served.end());
    EXPECT_NE(std::find(served.begin(), served.end(), path + ".sig"), served.end());
    const std::string installed = m_install + "/KestoService-" + kCloudNewVersion + "/bin/KestoService";
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(fs::read_symlink(agentLink()), installed);
    EXPECT_EQ(fs::read_symlink(agentLink() + ".old"), m_install + "/KestoService-" + kRunning + "/KestoService");
    EXPECT_FALSE(fs::exists(m_install + "/KestoService-" + kStale));
    EXPECT_TRUE(fs::exists(m_install + "/KestoService-" + kRunning));

    // The watchdog starts the agent again, now on the new release, which
    // links up with the cloud on a new connection and reports it.
    const int upgraded = servicePidOtherThan("KestoAgent", agent);
    ASSERT_GT(upgraded, 0);
    m_reap.push_back(upgraded);
    const long second = cloudLinkOf(kCloudNewVersion, first);
    ASSERT_GE(second, 0);
    EXPECT_GT(second, first);
    EXPECT_TRUE(waitFor([] { return getRegistryString("agent-upgrade-version").empty(); }, kStartLimitMs));
    EXPECT_NE(readFileText(m_logDir + "/KestoWatchdog.log").find("Successfully started the requested service"),
              std::string::npos);
}

}  // namespace
