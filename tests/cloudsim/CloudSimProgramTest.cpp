// The test cloud program as a person runs it: its help, one clear line and
// a non-zero exit for each bad command line or a busy port, the CA path with
// --tls, and a line per request as it is answered.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include "LoopbackListener.h"

namespace {

std::string readAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of the program with its output on pipes.
class ProgramRun {
public:
    explicit ProgramRun(const std::vector<std::string>& args)
        : m_handle(Poco::Process::launch(KESTO_CLOUDSIM_PROGRAM, args, nullptr, &m_out, &m_err)),
          m_outStream(m_out), m_errStream(m_err) {}
    ~ProgramRun() {
        if (!m_waited) {
            Poco::Process::kill(m_handle);
            m_handle.wait();
        }
    }

    std::string line() {
        std::string text;
        std::getline(m_outStream, text);
        return text;
    }
    // Asks it to stop as Ctrl-C does, then waits for its end.
    int interrupt() {
        Poco::Process::requestTermination(m_handle.id());
        return wait();
    }
    int wait() {
        m_rest = readAll(m_outStream);
        m_errText = readAll(m_errStream);
        m_waited = true;
        return m_handle.wait();
    }
    const std::string& restOfOutput() const { return m_rest; }
    const std::string& errorText() const { return m_errText; }

private:
    Poco::Pipe m_out;
    Poco::Pipe m_err;
    Poco::ProcessHandle m_handle;
    Poco::PipeInputStream m_outStream;
    Poco::PipeInputStream m_errStream;
    std::string m_rest;
    std::string m_errText;
    bool m_waited = false;
};

uint16_t portOf(const std::string& baseUrl) {
    return static_cast<uint16_t>(std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1)));
}

struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    std::string error; // the one line on standard error
};

class CloudSimProgramBadOptionTest : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(CloudSimProgramBadOptionTest, SaysWhatIsWrongInOneLineAndExits2) {
    ProgramRun run(GetParam().args);
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.errorText(), "cloudsim: " + GetParam().error + "\n");
    EXPECT_EQ(run.restOfOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloudSimProgramBadOptionTest,
    ::testing::Values(
        BadCommandLine{"PortNotANumber", {"--port", "abc"},
                       "--port takes a number from 0 to 65535 (0: any free port), not 'abc'"},
        BadCommandLine{"PortTooLarge", {"--port", "70000"},
                       "--port takes a number from 0 to 65535 (0: any free port), not '70000'"},
        BadCommandLine{"PortNegative", {"--port", "-1"},
                       "--port takes a number from 0 to 65535 (0: any free port), not '-1'"},
        BadCommandLine{"PortWithTrailingText", {"--port", "80x"},
                       "--port takes a number from 0 to 65535 (0: any free port), not '80x'"},
        BadCommandLine{"PortWithoutValue", {"--port"}, "--port needs a value (cloudsim --help lists the options)"},
        BadCommandLine{"UnknownOption", {"--bogus"}, "unknown option '--bogus' (cloudsim --help lists the options)"},
        BadCommandLine{"UnknownLogin", {"--login", "basic"}, "--login takes authmsg, health or routed, not 'basic'"},
        BadCommandLine{"AnswerNotAStatus", {"--answer", "99"},
                       "--answer takes an HTTP status from 100 to 599, not '99'"},
        BadCommandLine{"SnmpWalkWithoutPort", {"--snmp-walk", "127.0.0.1"},
                       "--snmp-walk takes an IPv4 address and a port, as 127.0.0.1:11161, not '127.0.0.1'"},
        BadCommandLine{"SnmpWalkOfAName", {"--snmp-walk", "localhost:161"},
                       "--snmp-walk takes an IPv4 address and a port, as 127.0.0.1:11161, not 'localhost:161'"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return std::string(info.param.name); });

TEST(CloudSimProgramTest, HelpListsTheOptionsAndThePathsServed) {
    ProgramRun run({"--help"});
    EXPECT_EQ(run.wait(), 0);
    const std::string& help = run.restOfOutput();
    for (const char* part : {"Usage: cloudsim", "--port N", "--tls", "--secret TEXT", "--no-token-check",
                             "--login FRAMING", "--answer STATUS", "Paths served:", "GET /agents/{id}/api"}) {
        EXPECT_NE(help.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(run.errorText(), "");
}

TEST(CloudSimProgramTest, APortInUseEndsItWithOneLineAndExit1) {
    Poco::Net::ServerSocket holder = loopbackListener();
    std::string port = std::to_string(holder.address().port());
    ProgramRun run({"--port", port});
    EXPECT_EQ(run.wait(), 1);
    const std::string& error = run.errorText();
    EXPECT_EQ(error.rfind("cloudsim: cannot serve on 127.0.0.1:" + port + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
}

TEST(CloudSimProgramTest, PrintsALinePerRequestAsItIsAnswered) {
    ProgramRun run({});
    std::string baseUrl = run.line();
    ASSERT_EQ(baseUrl.rfind("http://127.0.0.1:", 0), 0u) << baseUrl;

    Poco::Net::HTTPClientSession session("127.0.0.1", portOf(baseUrl));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/agents/a1/api?x=1",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body = readAll(session.receiveResponse(response));
    EXPECT_EQ(response.getStatus(), 400);
    EXPECT_NE(body.find("no Upgrade: websocket"), std::string::npos) << body;
    // Before Ctrl-C: the line comes as the request is answered.
    EXPECT_EQ(run.line(), "#0 GET /agents/a1/api?x=1 -> 400 (no Connection: Upgrade; no Upgrade: websocket; "
                          "Sec-WebSocket-Version not 13; Sec-WebSocket-Key not 16 bytes of base64)");

    EXPECT_EQ(run.interrupt(), 0);
    EXPECT_EQ(run.restOfOutput(), "0 GET /agents/a1/api?x=1 -> 400 token no Basic credentials, 0 frames, 0 pings\n");
    EXPECT_EQ(run.errorText(), "");
}

TEST(CloudSimProgramTest, WithTlsItSaysWhereTheCaCertificateIs) {
    ProgramRun run({"--tls"});
    std::string baseUrl = run.line();
    EXPECT_EQ(baseUrl.rfind("https://127.0.0.1:", 0), 0u) << baseUrl;
    std::string caLine = run.line();
    const std::string prefix = "CA certificate (valid while cloudsim runs): ";
    ASSERT_EQ(caLine.rfind(prefix, 0), 0u) << caLine;
    std::ifstream ca(caLine.substr(prefix.size()));
    std::string first;
    std::getline(ca, first);
    EXPECT_EQ(first, "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(run.interrupt(), 0);
}

} // namespace
