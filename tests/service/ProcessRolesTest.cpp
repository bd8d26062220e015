// Each process role of the program, started as an install starts it (the
// watchdog through the service manager under its installed name, the
// console agent with -agent), in scratch registry, state and run folders,
// against the test cloud on loopback: what the role does can only be done
// by its real actors, and no placeholder stands in for one of them.

#include "platform/ServiceTestFolders.h"
#include "ScratchInstall.h"
#include "platform/TestRegistryRoot.h"

#include "SpawnedProgram.h"
#include "TestSigning.h"
#include "agentlib/net/PocoHelpers.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateScript.h"
#include "platform/ProcessServiceManager.h"
#include "platform/ServiceRunFiles.h"
#include "service/AgentRegistry.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "secret-of-the-roles-tenant";
constexpr const char* kPlaceholderLine = "No actor registered for the factory hook";

class ProcessRolesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ScratchInstallFolders folders = makeScratchInstall(m_folders.folder(), true);
        m_install = folders.install;
        m_logDir = folders.logDir;
        m_sim.setSecret(kSecret);
        setRegistryString("tenant-url", m_sim.baseUrl());
        setRegistryString("tenant-secret", kSecret);
    }

    std::string log(const std::string& name) const { return readFileText(m_logDir + "/" + name); }

    ServiceTestFolders m_folders;
    TestRegistryRoot m_registry;
    cloudsim::CloudSim m_sim;
    std::string m_install;
    std::string m_logDir;
};

bool hasMember(const std::string& document, const std::string& name) {
    try {
        Poco::JSON::Parser parser;
        return parser.parse(document).extract<Poco::JSON::Object::Ptr>()->has(name);
    } catch (const Poco::Exception&) {
        return false;
    }
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The watchdog service fetches the recovery script published for its
// release, runs it once, and uploads the machine diagnostics, whose answer
// becomes the extra configuration.
TEST_F(ProcessRolesTest, WatchdogServiceRunsTheRecoveryScriptAndUploadsTheMachineDiagnostics) {
    const std::string marker = m_folders.folder() + "/script-ran";
    const std::string script = m_folders.folder() + "/recovery.sh";
    std::ofstream(script) << "#!/bin/sh\necho ran >> '" << marker << "'\n";
    ASSERT_TRUE(signFileWithTestKey(script, "pubkey"));
    m_sim.setRecoveryScript(readFileText(script), readFileText(script + ".sig"));
    const std::string settings = "# from the test cloud\nroles-test-setting = 42\n";
    m_sim.setMachinePingAnswer(settings);
    setRegistryString("WindowsService.sky-hook-prefix", m_sim.baseUrl() + "/recovery/KestoService-");
    // What the installed agent has left in the registry by then.
    setRegistryString("agent-id", "6f1c1f7e-95a3-4bd1-9d0e-3e3c0e0f4a11");
    setRegistryString("bootUUID", "0b5e7a4c-2d8f-4c31-9e6a-7f1d2c3b4a59");
    // The shortest interval it takes: the first upload within 36 s.
    setRegistryDword("agent-machine-ping-interval", 60000);

    ProcessServiceManager manager;
    ServiceRecord record;
    record.name = "KestoWatchdog";
    record.binaryPath = m_install + "/KestoWatchdogService";
    ASSERT_EQ(manager.create(record), 0);
    ASSERT_EQ(manager.start("KestoWatchdog"), 0);
    const auto pid = runningServicePid("KestoWatchdog");
    ASSERT_TRUE(pid);

    const bool uploaded = m_sim.waitForWatchdog(
        [](const cloudsim::WatchdogLedger& ledger) { return !ledger.machinePings.empty(); }, std::chrono::seconds(90));
    const bool installed =
        uploaded && waitFor([&] { return readFileText(m_logDir + "/extra.conf") == settings; }, 20000);
    const bool ran = waitFor([&] { return readFileText(marker) == "ran\n"; }, 20000);
    ASSERT_EQ(manager.stop("KestoWatchdog"), 0);
    EXPECT_EQ(reapProcess(*pid), 0);

    const std::string watchdogLog = log("KestoWatchdog.log");
    ASSERT_TRUE(uploaded) << watchdogLog;
    EXPECT_TRUE(installed) << watchdogLog;
    EXPECT_TRUE(ran) << watchdogLog;
    const cloudsim::WatchdogLedger ledger = m_sim.watchdog();
    // The script, then its signature (it was new); the script ran once.
    ASSERT_GE(ledger.recoveryFetches.size(), 2u);
    EXPECT_EQ(ledger.recoveryFetches[0].rfind("/recovery/KestoService-", 0), 0u) << ledger.recoveryFetches[0];
    EXPECT_EQ(ledger.recoveryFetches[1], ledger.recoveryFetches[0] + ".sig");
    EXPECT_EQ(readFileText(marker), "ran\n");
    const cloudsim::MachinePingRecord& ping = ledger.machinePings.front();
    EXPECT_TRUE(ping.tokenValid);
    EXPECT_EQ(ping.agentId, "6f1c1f7e-95a3-4bd1-9d0e-3e3c0e0f4a11");
    for (const char* member : {"application", "watchdog", "df_output", "version"}) {
        EXPECT_TRUE(hasMember(ping.document, member)) << member << " in " << ping.document.substr(0, 400);
    }
    EXPECT_NE(ping.document.find("\"boot_uuid\": \"0b5e7a4c-2d8f-4c31-9e6a-7f1d2c3b4a59\""), std::string::npos)
        << ping.document.substr(0, 400);
    EXPECT_EQ(countOf(watchdogLog, kPlaceholderLine), 0u) << watchdogLog;
}

// The agent's actor system on the console (-agent): it gets its id,
// connects, is approved, and answers the cloud's request for a device
// connection through its real TCP proxy.
TEST_F(ProcessRolesTest, ConsoleAgentConnectsIsApprovedAndAnswersARequest) {
    // Its other channels go to the test cloud too, as in the run command.
    setRegistryString("AgentControl.override-url", m_sim.baseUrl());
    setRegistryString("HealthServer.override-url", m_sim.baseUrl());
    cloudsim::GateScript gate;
    gate.enabled = true;
    gate.approve = true;
    m_sim.setGate(gate);
    Poco::Net::ServerSocket device;
    device.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    device.listen(8);

    ProgramStreams streams = ProgramStreams::outputTo(m_folders.folder() + "/agent.out");
    streams.environment = {"KESTO_REGISTRY_ROOT=" + m_registry.root()};
    SpawnedProgram agent({m_install + "/KestoAgentService", "-agent"}, streams);
    ASSERT_GT(agent.pid(), 0);

    const long link = m_sim.waitForLiveCloudLink("", std::chrono::seconds(60));
    ASSERT_GE(link, 0) << log("KestoAgent.log") << readFileText(m_folders.folder() + "/agent.out");
    const bool approved = waitFor(
        [&] { return log("KestoAgent.log").find("Agent is approved by the server.") != std::string::npos; }, 30000);
    const int session = 77;
    ASSERT_TRUE(m_sim.sendRecords(static_cast<std::size_t>(link), {cloudsim::cloudRecord(-1, [&](AgentMsg& msg) {
        TcpCreateConnectSession* create = msg.mutable_tcp_proxy_control()->mutable_create_connect_session();
        create->set_create_for(session);
        *create->mutable_connect()->mutable_remote_address() = fromSocketAddress(device.address());
        create->mutable_connect()->set_pull_mode(false);
    })}));
    const bool answered = m_sim.waitForLedger(
        [&](const cloudsim::CloudLinkLedger& ledger) {
            for (const auto& frame : ledger.accepted) {
                for (const MessagePtr& m : frame.messages) {
                    if (m && m->id == session && m->v1().tcp_event().has_connected()) return true;
                }
            }
            return false;
        },
        std::chrono::seconds(30));
    agent.stop();

    const std::string agentLog = log("KestoAgent.log");
    EXPECT_TRUE(approved) << agentLog;
    EXPECT_TRUE(answered) << agentLog;
    EXPECT_EQ(countOf(agentLog, kPlaceholderLine), 0u) << agentLog;
}

}  // namespace
