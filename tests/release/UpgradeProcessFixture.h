#pragma once
// What the self-upgrade process tests share: private registry, service and
// run folders, an install folder with the agent's and the watchdog's
// executables, the two service records on the process back-end, the watchdog
// settings that keep it on loopback and quick, the loopback release server,
// and a teardown that stops both services (the watchdog first, so it starts
// no agent meanwhile) and reaps what the test started.

#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"

#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"
#include "platform/ProcessServiceManager.h"
#include "platform/ServiceRunFiles.h"
#include "release/ReleaseTestSupport.h"
#include "service/AgentRegistry.h"
#include "LoopbackListener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>

class UpgradeProcessFixture : public ::testing::Test {
protected:
    // The install and log folders; the settings both services read.
    void prepareInstall() {
        m_install = m_folders.folder() + "/install";
        m_logDir = m_folders.folder() + "/log";
        std::filesystem::create_directories(m_logDir);
        setRegistryString("install-dir", m_install);
        setRegistryString("log-dir", m_logDir);
        // The release keys reach the agent through the local settings only.
        setRegistryString("ReleaseManager.pubkey", TestKeys::shared().publicPem("current"));
        setRegistryString("ReleaseManager.pubkey-prev", TestKeys::shared().publicPem("previous"));
        // What the watchdog reaches for besides the agent stays on loopback,
        // at a port nothing listens on.
        setRegistryString("WindowsService.sky-hook-prefix", nowhere() + "/recovery/WindowsService-");
        setRegistryString("debug", "1");
        setRegistryString("WindowsService.sibling-check-interval", "1000");
        setRegistryDword("agent-service-error-count", 0);
        setRegistryDword("watchdog-service-error-count", 0);
        // Both services trust the test CA, which signed the release server's
        // certificate.
        ::setenv("SSL_CERT_FILE", cloudsim::TestCertificates::shared()->caFile().c_str(), 1);
    }

    // The two service records, and the release target as the agent names it
    // from the built-in settings.
    void installServices() {
        for (const auto& [name, exe] : {std::pair<std::string, std::string>{"KestoAgent", "KestoAgentService"},
                                        {"KestoWatchdog", "KestoWatchdogService"}}) {
            ServiceRecord record;
            record.name = name;
            record.binaryPath = m_install + "/" + exe;
            ASSERT_EQ(m_manager.create(record), 0);
        }
        auto storage = std::make_shared<StorageVolatile>();
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { storage->set(key, defaults.getString(key)); });
        Config::global().reset();
        Config::global().addStorage(storage);
        m_target = releaseTarget();
    }

    void stopServices() {
        for (const char* name : {"KestoWatchdog", "KestoAgent"}) {
            if (auto pid = runningServicePid(name)) {
                ::kill(*pid, SIGKILL);
                reapProcess(*pid);
            }
        }
        for (int pid : m_reap) reapProcess(pid, 2000);
        Config::global().reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    // A release and its signature with the current key, served where the
    // agent asks for `version`.
    void publish(const std::string& version, const std::string& body) {
        const std::string path = releasePath(version);
        m_server.serve(path, {200, body, false});
        m_server.serve(path + ".sig", {200, TestKeys::shared().sign(body, "current"), false});
    }
    std::string releasePath(const std::string& version) const {
        return "/releases/" + version + "/" + m_target + "/KestoService";
    }

    std::string agentLink() const { return m_install + "/KestoAgentService"; }
    static std::string nowhere() { return "http://127.0.0.1:" + std::to_string(closedLoopbackTcpPort()); }

    ServiceTestFolders m_folders;
    TestRegistryRoot m_registry;
    ProcessServiceManager m_manager;
    ReleaseServer m_server;
    std::string m_install;
    std::string m_logDir;
    std::string m_target;
    std::vector<int> m_reap;
};
