// The agent service as an install starts it, stopped while it connects to a
// tenant that accepts and never answers: whatever step the connection is in
// (the agent-id request, the TLS handshake of the cloud link, its upgrade
// request), the process ends within 5 s of the stop.

#include "BuildPaths.h"
#include "net/SilentPeer.h"
#include "platform/ServiceTestFolders.h"
#include "ScratchInstall.h"
#include "platform/TestRegistryRoot.h"

#include "platform/ProcessServiceManager.h"
#include "platform/RegistryKey.h"
#include "platform/ServiceRunFiles.h"
#include "service/AgentRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct StopMoment {
    const char* name;
    const char* scheme;
    bool agentIdStored;  // with one, the agent goes straight to the cloud link
};

class StopWhileConnecting : public ::testing::TestWithParam<StopMoment> {
protected:
    void SetUp() override {
        const ScratchInstallFolders folders = makeScratchInstall(m_folders.folder(), false);
        m_install = folders.install;
        m_logDir = folders.logDir;
        // The first label of the tenant's host names the domain ("127").
        setRegistryString("tenant-url", m_tenant.url(GetParam().scheme) + "/");
        setRegistryString("tenant-secret", "s3cret-of-the-tenant");
        if (GetParam().agentIdStored) {
            RegistryKey(std::string(kAgentRegistryKey) + "\\127\\agentid")
                .setString("agent-id", "0d7c2c58-1b8e-4f0e-9d7e-3a6f5c2b9e41");
        }
        ServiceRecord record;
        record.name = "KestoAgent";
        record.binaryPath = m_install + "/KestoAgentService";
        ASSERT_EQ(m_manager.create(record), 0);
    }
    void TearDown() override {
        if (auto pid = runningServicePid("KestoAgent")) {
            ::kill(*pid, SIGKILL);
            reapProcess(*pid);
        }
        if (HasFailure()) std::cerr << readFileText(m_logDir + "/KestoAgent.log");
    }

    ServiceTestFolders m_folders;
    TestRegistryRoot m_registry;
    ProcessServiceManager m_manager;
    SilentPeer m_tenant;
    std::string m_install;
    std::string m_logDir;
};

TEST_P(StopWhileConnecting, TheAgentEndsWithinFiveSeconds) {
    ASSERT_EQ(m_manager.start("KestoAgent"), 0);
    const auto pid = runningServicePid("KestoAgent");
    ASSERT_TRUE(pid);
    ASSERT_TRUE(m_tenant.waitUntilSpokenTo());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(m_manager.stop("KestoAgent"), 0);
    EXPECT_EQ(reapProcess(*pid, 5000), 0) << "the agent outlived its stop by 5 s";
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StopWhileConnecting,
    ::testing::Values(StopMoment{"InTheTlsHandshakeOfTheCloudLink", "https", true},
                      StopMoment{"InTheUpgradeRequestOfTheCloudLink", "http", true},
                      StopMoment{"InTheAgentIdRequest", "https", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
