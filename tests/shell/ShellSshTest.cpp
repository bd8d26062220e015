// The shell's `ssh` command through the built program against Debian's sshd
// on loopback: the same SSH session actor the cloud drives logs in, opens a
// channel, runs the command and prints its output; a wrong password and a
// closed port give their one line. The password is never printed.

#include "shell/ShellProgram.h"

#include "terminal/SshdPeer.h"

namespace shelltest {
namespace {

TEST_F(ShellProgramTest, SshRunsACommandOnSshdAndPrintsItsOutput) {
    terminaltest::SshdPeer sshd;
    const std::string target = "127.0.0.1:" + std::to_string(sshd.port());
    const ProgramRun run = cmd("ssh " + target + " " + sshd.user() + " " + sshd.password() +
                               " echo KESTO-$((6*7));ssh " + target + " " + sshd.user() + " wrong-Pw-1 uptime;" +
                               "ssh 127.0.0.1:1 " + sshd.user() + " " + sshd.password() + " uptime");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t first = run.err.find("ssh session established and authenticated\n");
    ASSERT_NE(first, std::string::npos) << run.err;
    const std::size_t created = run.err.find("ssh channel created\n", first);
    ASSERT_NE(created, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("KESTO-42", created), std::string::npos) << run.err;
    const std::size_t refused = run.err.find("ssh session established but authentication failed\n", created);
    EXPECT_NE(refused, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("could not establish ssh session\n", refused), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(sshd.password()), std::string::npos);
    EXPECT_EQ(run.err.find(sshd.password()), std::string::npos) << run.err;
    // sshd saw the password login of the command.
    EXPECT_NE(sshd.log().find("Accepted password for " + sshd.user()), std::string::npos) << sshd.log();
}

}  // namespace
}  // namespace shelltest
