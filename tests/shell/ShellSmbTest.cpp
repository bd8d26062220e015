// smbScan through the built program against a scripted SMB1 server on
// 127.0.0.1:445 (root only; skipped when the port is taken).

#include "shell/ShellProgram.h"

#include <optional>

#include "scan/FakeSmbServer.h"

namespace shelltest {
namespace {

using Step = FakeSmbServer;

TEST_F(ShellProgramTest, SmbScanPrintsWhatTheHostSaysOfItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "port 445 needs root here";
    SessionSetupReply setup;
    setup.domain = "SHELLDOM";
    std::optional<FakeSmbServer> server;
    try {
        server.emplace(std::vector<FakeSmbServer::Step>{Step::answer(negotiateResponse(NegotiateReply())),
                                         Step::answer(sessionSetupResponse(setup))});
    } catch (const Poco::Exception& error) {
        GTEST_SKIP() << "127.0.0.1:445 is not free: " << error.displayText();
    }
    const ProgramRun run = cmd("smbScan 127.0.0.1;smbScan 127.0.0.2;help");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t first = run.err.find("kesto> smbScan 127.0.0.1\nv1 {\n  nmap {\n    result {\n");
    ASSERT_NE(first, std::string::npos) << run.err;
    const std::size_t second = run.err.find("kesto> smbScan 127.0.0.2\n");
    ASSERT_NE(second, std::string::npos) << run.err;
    const std::string answered = run.err.substr(first, second - first);
    for (const char* text : {"typ: SMB_OS_DISCOVERY", "value: \"Windows 6.1\"", "value: \"SHELLDOM\"",
                             "value: \"TESTSRV\""}) {
        EXPECT_NE(answered.find(text), std::string::npos) << text << "\n" << answered;
    }
    // Nothing listens on the other address: a result without a script.
    const std::string refused = run.err.substr(second, run.err.find("kesto> help") - second);
    EXPECT_NE(refused.find("result {"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("SMB_OS_DISCOVERY"), std::string::npos) << refused;
}

}  // namespace
}  // namespace shelltest
