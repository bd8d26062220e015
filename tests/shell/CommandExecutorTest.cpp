// The cloud command executor in-process: a stand-in agent hands it one
// message and gets one `cmd_output` back, then the executor has ended.
// Commands run for real: /bin/sh, and the built program in command mode.

#include "BuildPaths.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "actor/ActorTestSupport.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/shell/CommandExecutorActor.h"
#include "net/SessionTestSupport.h"
#include "platform/TestRegistryRoot.h"
#include "service/AgentRegistry.h"

namespace {

std::shared_ptr<Message> commandMessage(int64_t id, const std::string& text, std::optional<Cmd::ShellType> type) {
    auto message = newMessage(0);
    message->ctx.mutable_gate_session()->set_id(0);
    Cmd* cmd = message->protocol.mutable_v1()->mutable_gate()->mutable_cmd();
    cmd->set_id(id);
    cmd->set_command(text);
    if (type) cmd->set_shell_type(*type);
    return message;
}

bool isCmdOutput(const Message& m) { return m.v1().gate().has_cmd_output(); }

class CommandExecutorTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        m_install = m_registry.folder() + "/install";
        std::filesystem::create_directories(m_install);
        std::filesystem::create_directories(m_registry.folder() + "/log");
        // The agent's own executable, for AGENT commands, with its registry.
        setRegistryString("install-dir", m_install);
        setRegistryString("log-dir", m_registry.folder() + "/log");
        setKey("install-dir", m_install);
        setKey("agent-exe", build_paths::serviceProgram());
        setKey("agent-shell-cmd-arg", "-cmd");
        startSystem();
        m_inbox = std::make_shared<Inbox>();
        m_agent = spawn(scripted([inbox = m_inbox](ScriptedActor& actor) {
                            actor.onMessage = [inbox](const MessagePtr& message) {
                                inbox->put(Received{message, Actor::sender()});
                            };
                        }),
                        "MainAgent_test");
    }
    void TearDown() override {
        m_inbox->clear();
        m_agent.reset();
        ActorTest::TearDown();
    }

    // Runs one executor for `message`; its answer, after the executor ended.
    CmdOutput answer(MessagePtr message) {
        ActorRef executor = spawn(CommandExecutorActor::props(), "CommandExecutor");
        executor->tell(m_agent, std::move(message));
        Received got = m_inbox->take(isCmdOutput);
        EXPECT_TRUE(got.message) << "no answer";
        if (!got.message) return CmdOutput();
        EXPECT_EQ(got.sender, executor);
        EXPECT_EQ(got.message->id, 0) << "answers go on the gate channel";
        ActorCell::awaitTermination(executor);
        return got.message->v1().gate().cmd_output();
    }

    TestRegistryRoot m_registry;
    std::string m_install;
    std::shared_ptr<Inbox> m_inbox;
    ActorRef m_agent;
};

struct ExecutorCase {
    const char* name;
    std::string command;
    std::optional<Cmd::ShellType> type;
    std::string expected;  // the whole answer, or its start when `prefixOnly`
    bool prefixOnly;
};

class CommandExecutorCases : public CommandExecutorTest, public ::testing::WithParamInterface<ExecutorCase> {};

TEST_P(CommandExecutorCases, AnswerWithTheOutputOrTheReason) {
    const ExecutorCase& c = GetParam();
    const CmdOutput output = answer(commandMessage(41, c.command, c.type));
    EXPECT_EQ(output.id(), 41);
    if (c.prefixOnly) {
        EXPECT_EQ(output.output_string().rfind(c.expected, 0), 0u) << output.output_string();
    } else {
        EXPECT_EQ(output.output_string(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandExecutorCases,
    ::testing::Values(
        ExecutorCase{"UnixExitZeroIsTheOutputAlone", "echo hi", Cmd::UNIX, "hi\n", false},
        ExecutorCase{"UnixOtherExitCodeIsNamed", "echo out; echo err >&2; echo again; exit 3", Cmd::UNIX,
                     "exitcode=3, output=out\nerr\nagain\n", false},
        ExecutorCase{"UnixRunsInTheInstallFolder", "basename \"$(pwd)\"", Cmd::UNIX, "install\n", false},
        ExecutorCase{"UnixEndedBySignal", "printf x; kill -9 $$", Cmd::UNIX, "exitcode=137, output=x", false},
        ExecutorCase{"UnixTextIsOneArgument", "printf '%s|' \"a b\" 'c;d'", Cmd::UNIX, "a b|c;d|", false},
        ExecutorCase{"WindowsRefused", "dir", Cmd::WIN,
                     "Incompatible Shell/OS: cannot execute Windows command on non-Windows systems", false},
        ExecutorCase{"UnknownShellType", "ls", std::nullopt, "Server sent an unknown command shell type: ", true}),
    [](const ::testing::TestParamInfo<ExecutorCase>& info) { return std::string(info.param.name); });

TEST_F(CommandExecutorTest, AnotherGateMessageIsAnsweredWithIdMinusOne) {
    auto message = newMessage(0);
    message->protocol.mutable_v1()->mutable_gate()->set_session_closed(7);
    const CmdOutput output = answer(message);
    EXPECT_EQ(output.id(), -1);
    EXPECT_EQ(output.output_string().rfind("Server sent an unexpected command message: ", 0), 0u);
    EXPECT_NE(output.output_string().find("session_closed: 7"), std::string::npos) << output.output_string();
}

TEST_F(CommandExecutorTest, AgentCommandsRunTheShellInCommandModeWithCredentialsOutOfTheLog) {
    const CmdOutput output = answer(commandMessage(5, "help;setconf proxy-pass s3cr3t-value", Cmd::AGENT));
    EXPECT_EQ(output.id(), 5);
    const std::string& text = output.output_string();
    EXPECT_EQ(text.rfind("exitcode=", 0), std::string::npos) << text;
    EXPECT_NE(text.find("kesto> help\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Available commands:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kesto> setconf proxy-pass ****\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << text;
    EXPECT_EQ(m_logger->countContaining("s3cr3t-value"), 0u);
    EXPECT_EQ(m_logger->countContaining("setconf proxy-pass ****"), 1u);
}

TEST_F(CommandExecutorTest, AProgramThatCannotStartIsAFailure) {
    setKey("agent-exe", m_install + "/missing-program");
    const CmdOutput output = answer(commandMessage(9, "help", Cmd::AGENT));
    EXPECT_EQ(output.id(), 9);
    EXPECT_EQ(output.output_string().rfind("Failed: ", 0), 0u) << output.output_string();
    EXPECT_NE(output.output_string().find("missing-program"), std::string::npos) << output.output_string();
    EXPECT_EQ(m_logger->countContaining("receive failed: "), 1u);
}

TEST_F(CommandExecutorTest, AMissingInstallFolderIsAFailure) {
    setKey("install-dir", m_install + "/gone");
    const CmdOutput output = answer(commandMessage(10, "true", Cmd::UNIX));
    EXPECT_EQ(output.output_string().rfind("Failed: ", 0), 0u) << output.output_string();
}

TEST_F(CommandExecutorTest, ACommandBeyondItsTimeLimitIsKilledWithWhatItStarted) {
    setKey("CommandExecutor.timeout-ms", "700");
    const std::string pidFile = m_registry.folder() + "/sleeper.pid";
    const CmdOutput output =
        answer(commandMessage(11, "sleep 600 & echo $! > " + pidFile + "; wait", Cmd::UNIX));
    EXPECT_EQ(output.output_string(), "Failed: timed out");
    std::ifstream in(pidFile);
    pid_t sleeper = 0;
    in >> sleeper;
    ASSERT_GT(sleeper, 0);
    // The whole group was killed: the background sleep is gone (or a zombie
    // its new parent has not reaped yet).
    EXPECT_TRUE(eventually([sleeper] {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    }));
}

TEST_F(CommandExecutorTest, OutputWithoutEndIsBoundedByTheTimeLimit) {
    setKey("CommandExecutor.timeout-ms", "700");
    setKey("CommandExecutor.max-output-bytes", "4096");
    const CmdOutput output = answer(commandMessage(12, "yes", Cmd::UNIX));
    EXPECT_EQ(output.output_string(), "Failed: timed out");
}

TEST_F(CommandExecutorTest, OutputBeyondTheCapIsDroppedWithANote) {
    setKey("CommandExecutor.max-output-bytes", "100");
    const CmdOutput output = answer(commandMessage(13, "head -c 5000 /dev/zero | tr '\\0' a", Cmd::UNIX));
    EXPECT_EQ(output.output_string(), std::string(100, 'a') + "\n[output truncated: 4900 bytes dropped]");
}

}  // namespace
