// The FTP service end to end: the agent in a process of its own
// (agent_driver) against the test cloud on loopback. The cloud opens an FTP
// session on the service's endpoint; curl uploads a file as the tenant
// domain; the cloud receives the file under the session id.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agentlib/core/Config.h"
#include "agentlib/core/StorageVolatile.h"
#include "cloud/AgentDriverProcess.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateScript.h"
#include "ftp/FtpTestSupport.h"

namespace {

const std::string kSecret = "ftp-e2e-secret";
const std::string kAgentId = "5b1e0c7a-2f44-4d1b-9a61-0c3e8f2d7b90";
constexpr int kAgentSession = 23;

const Message* findRecord(const cloudsim::CloudLinkLedger& ledger, const std::function<bool(const Message&)>& match) {
    for (const auto& frame : ledger.accepted) {
        for (const MessagePtr& m : frame.messages) {
            if (match(*m)) return m.get();
        }
    }
    return nullptr;
}

class FtpThroughAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sim.setSecret(kSecret);
        cloudsim::GateScript gate;
        gate.enabled = true;
        gate.opening = cloudsim::GateOpening::Continue;
        m_sim.setGate(gate);
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "---- agent log ----\n" << m_agent.log() << "---- end ----\n";
        m_agent.stop();
    }

    cloudsim::CloudSim m_sim;
    AgentDriverProcess m_agent;
    TempFolder m_folder;
};

TEST_F(FtpThroughAgentTest, TheCloudReceivesA32MegabyteCurlUploadUnderTheSessionId) {
    if (!ChildProcess::onPath("curl")) GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh installs it)";
    const int port = freePortRange(22);
    const int firstDataPort = port + 1;
    std::map<std::string, std::string> settings = shortAgentTimers();
    settings["FtpService.listen-port"] = std::to_string(port);
    settings["FtpService.first-data-port"] = std::to_string(firstDataPort);
    settings["FtpService.last-data-port"] = std::to_string(firstDataPort + 20);
    settings["FtpService.check-pass-delay"] = "0";
    // A large backup (32 MB: bigger than any frame buffer on the way, small
    // enough for a sanitizer build on a busy machine): the size cap, the
    // link's decompression cap and its unacknowledged bytes raised for it.
    settings["FtpService.max-file-size"] = std::to_string(200 << 20);
    settings["Codec.max-uncompressed-bytes"] = std::to_string(300 << 20);
    settings["WebSocket.max-sent-queue-bytes"] = std::to_string(600 << 20);
    // Writing and reading one frame of that size outlasts the short timers.
    settings["websocket.receive-timeout"] = "300";
    settings["ping.max-missed"] = "300";
    Config::global().addStorage(std::make_shared<StorageVolatile>(
        StorageVolatile::Values{{"Codec.max-uncompressed-bytes", std::to_string(300 << 20)}}));
    ASSERT_TRUE(m_agent.start(m_sim.baseUrl(), "acme", kSecret, settings, {"--agent-id", kAgentId}));
    ASSERT_TRUE(m_agent.waitForStatus("connectionState", "1", std::chrono::seconds(60)))
        << "the agent never negotiated its link";
    const long link = m_sim.liveCloudLink();
    ASSERT_GE(link, 0);
    ASSERT_TRUE(m_sim.sendRecords(link, {cloudsim::cloudRecord(-8, [](AgentMsg& msg) {
                                      msg.mutable_gate()->set_create_session(kAgentSession);
                                  })}));
    ASSERT_TRUE(m_sim.waitForLedger(
        [](const cloudsim::CloudLinkLedger& l) {
            return findRecord(l, [](const Message& m) {
                       return m.id == kAgentSession && m.v1().ftp().ftp_log().code() == FtpLog::SERVER_STARTED &&
                              m.v1().ftp().has_ftp_log();
                   }) != nullptr;
        },
        std::chrono::seconds(30)))
        << "the session never said the server started";

    const std::string content = binaryContent(32 << 20, 23);
    const std::string local = m_folder.file("running-config");
    writeFile(local, content);
    const std::string output = m_folder.file("curl.out");
    ASSERT_EQ(ChildProcess::run({"curl", "-sS", "--max-time", "60", "--ftp-method", "nocwd", "-T", local,
                                 "ftp://acme:vexin@127.0.0.1:" + std::to_string(port) + "/switch-7/running-config"},
                                output),
              0)
        << readFile(output);
    ASSERT_TRUE(m_sim.waitForLedger(
        [](const cloudsim::CloudLinkLedger& l) {
            return findRecord(l, [](const Message& m) { return m.id == kAgentSession && m.v1().ftp().has_ftp_uploaded(); }) !=
                   nullptr;
        },
        std::chrono::seconds(120)))
        << "no upload reached the cloud";
    const cloudsim::CloudLinkLedger ledger = m_sim.ledger();
    const Message* up =
        findRecord(ledger, [](const Message& m) { return m.id == kAgentSession && m.v1().ftp().has_ftp_uploaded(); });
    ASSERT_NE(up, nullptr);
    const FtpUploaded& got = up->v1().ftp().ftp_uploaded();
    EXPECT_EQ(sha256Hex(got.content()), sha256Hex(content));
    EXPECT_EQ(got.file_name(), "running-config");
    EXPECT_EQ(got.directory(), "switch-7");
    EXPECT_EQ(got.username(), "acme");
    EXPECT_EQ(got.client().addr(), std::string("\x7f\x00\x00\x01", 4));
    // The agent's log never holds the file's content.
    EXPECT_EQ(m_agent.log().find(content.substr(100, 32)), std::string::npos);
}

}  // namespace
