// Cloud commands end to end: the agent in a process of its own (the agent
// driver) on a link to the test cloud, which sends gate `cmd` records and
// reads the `cmd_output` answers the agent sends back on the gate channel.

#include "BuildPaths.h"
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/AgentDriverProcess.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateScript.h"
#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"

namespace {

const std::string kSecret = "shell-command-secret";
const std::string kStoredId = "6f1c7a52-3b7e-4c3e-9a51-0d2b8c4e9f11";
constexpr std::chrono::seconds kEventLimit{90};

MessagePtr command(int64_t id, const std::string& text, Cmd::ShellType type) {
    return cloudsim::cloudGate([&](GateMsg& gate) {
        gate.mutable_cmd()->set_id(id);
        gate.mutable_cmd()->set_command(text);
        gate.mutable_cmd()->set_shell_type(type);
    });
}

// The answer to command `id` the cloud accepted, or none.
std::optional<CmdOutput> answerOf(const cloudsim::CloudLinkLedger& ledger, int64_t id) {
    for (const auto& frame : ledger.accepted) {
        for (const MessagePtr& m : frame.messages) {
            if (m && m->id == 0 && m->v1().gate().has_cmd_output() && m->v1().gate().cmd_output().id() == id) {
                return m->v1().gate().cmd_output();
            }
        }
    }
    return std::nullopt;
}

class CloudCommand : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string install = m_registry.folder() + "/install";
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(m_registry.folder() + "/log");
        // For the shell the AGENT commands start.
        setRegistryString("install-dir", install);
        setRegistryString("log-dir", m_registry.folder() + "/log");
        m_sim.setSecret(kSecret);
        cloudsim::GateScript gate;
        gate.enabled = true;
        gate.opening = cloudsim::GateOpening::Continue;
        m_sim.setGate(gate);
        auto settings = shortAgentTimers();
        settings["install-dir"] = install;
        settings["agent-exe"] = build_paths::serviceProgram();
        settings["agent-shell-cmd-arg"] = "-cmd";
        ASSERT_TRUE(m_agent.start(m_sim.baseUrl(), "acme", kSecret, settings, {"--agent-id", kStoredId}));
        m_link = m_sim.waitForLiveCloudLink("", kEventLimit);
        ASSERT_GE(m_link, 0);
        ASSERT_TRUE(m_agent.waitForStatus("connectionState", "1", kEventLimit));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- agent log ----\n" << m_agent.log() << "---- end ----\n";
        m_agent.stop();
    }

    CmdOutput run(int64_t id, const std::string& text, Cmd::ShellType type) {
        EXPECT_TRUE(m_sim.sendRecords(static_cast<std::size_t>(m_link), {command(id, text, type)}));
        std::optional<CmdOutput> answer;
        EXPECT_TRUE(m_sim.waitForLedger(
            [&](const cloudsim::CloudLinkLedger& ledger) { return (answer = answerOf(ledger, id)).has_value(); },
            kEventLimit));
        return answer.value_or(CmdOutput());
    }

    TestRegistryRoot m_registry;
    cloudsim::CloudSim m_sim;
    AgentDriverProcess m_agent;
    long m_link = -1;
};

TEST_F(CloudCommand, EachShellTypeIsAnsweredOnTheGateChannel) {
    EXPECT_EQ(run(101, "echo from-sh; echo to-stderr >&2", Cmd::UNIX).output_string(), "from-sh\nto-stderr\n");
    EXPECT_EQ(run(102, "echo partial; exit 4", Cmd::UNIX).output_string(), "exitcode=4, output=partial\n");
    EXPECT_EQ(run(103, "dir", Cmd::WIN).output_string(),
              "Incompatible Shell/OS: cannot execute Windows command on non-Windows systems");
    const std::string shell = run(104, "help;bogus", Cmd::AGENT).output_string();
    EXPECT_NE(shell.find("kesto> help\n"), std::string::npos) << shell;
    EXPECT_NE(shell.find("Available commands:\n"), std::string::npos) << shell;
    EXPECT_NE(shell.find("kesto> bogus\nUnknown command: bogus\n"), std::string::npos) << shell;
    // The agent's link stays up through all of it.
    EXPECT_TRUE(m_agent.running());
}

}  // namespace
