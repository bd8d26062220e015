// The test cloud program as a person runs it: its help, one clear line and
// a non-zero exit for each bad command line or a busy port, the CA path with
// --tls, a line per request as it is answered (numbered without gaps, plain
// HTTP requests too), and the agent-control channel's login and pings.

#include "BuildPaths.h"
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Process.h>
#include "LoopbackListener.h"
#include "agent/v2/agent.pb.h"
#include "agentlib/codec/Codec.h"
#include "cloudsim/WebSocketClient.h"
#include "cloudsim/lib/LoginFraming.h"
#include "cloudsim/lib/SignedTokenCheck.h"

namespace {

using cloudsim_test::readAll;

// One run of the program with its output on pipes.
class ProgramRun {
public:
    explicit ProgramRun(const std::vector<std::string>& args)
        : m_handle(Poco::Process::launch(build_paths::cloudsimProgram(), args, nullptr, &m_out, &m_err)),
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
                       "--snmp-walk takes an IPv4 address and a port, as 127.0.0.1:11161, not 'localhost:161'"},
        // Without the gate no collector is ever in service: the walk would wait for good.
        BadCommandLine{"SnmpWalkWithoutGate", {"--tls", "--snmp-walk", "127.0.0.1:11161"},
                       "--snmp-walk needs --gate: the walk starts once the gate has put a collector in service"}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return std::string(info.param.name); });

TEST(CloudSimProgramTest, HelpListsTheOptionsAndThePathsServed) {
    ProgramRun run({"--help"});
    EXPECT_EQ(run.wait(), 0);
    const std::string& help = run.restOfOutput();
    // The port range is the one the --port error gives (see the table above).
    for (const char* part : {"Usage: cloudsim", "--port N", "from 0 to 65535", "--tls", "--secret TEXT",
                             "--no-token-check", "--login FRAMING", "--answer STATUS", "Paths served:",
                             "GET /agents/{id}/api"}) {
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

// Plain HTTP requests get their line too, numbered with the upgrades.
struct PlainRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string line; // the program's line for it, or its start where `exact` is false
    bool exact = true;
};

TEST(CloudSimProgramTest, EveryRequestGetsALineNumberedWithoutGaps) {
    ProgramRun run({"--no-token-check"});
    const std::string baseUrl = run.line();
    ASSERT_EQ(baseUrl.rfind("http://127.0.0.1:", 0), 0u) << baseUrl;
    const std::vector<PlainRequest> requests = {
        {"GET", "/agents/bootstrap", {}, "", 401, "#0 GET /agents/bootstrap -> 401, no login e-mail and API key"},
        {"GET", "/t/agents/bootstrap", {{"Authorization", "Basic b3BzOmtleQ=="}}, "", 401,
         "#1 GET /t/agents/bootstrap -> 401, login e-mail or API key refused"},
        {"POST", "/agents", {{"Content-Length", "0"}}, "", 200,
         "#2 POST /agents -> 200, token: no Basic credentials, new agent id ", false},
        {"POST", "/agents", {{"Content-Length", "3"}}, "abc", 400, "#3 POST /agents -> 400, token: no Basic credentials"},
        {"PUT", "/bucket/log.gz",
         {{"Content-Type", "application/octet-stream"}, {"Date", "Wed, 16 Dec 2026 10:00:00 GMT"}},
         "log bytes", 403, "#4 PUT /bucket/log.gz -> 403, signature does not match"},
    };
    for (const PlainRequest& plain : requests) {
        SCOPED_TRACE(plain.line);
        Poco::Net::HTTPClientSession session("127.0.0.1", portOf(baseUrl));
        Poco::Net::HTTPRequest request(plain.method, plain.target, Poco::Net::HTTPMessage::HTTP_1_1);
        for (const auto& [name, value] : plain.headers) request.set(name, value);
        if (!plain.body.empty()) request.setContentLength(static_cast<std::streamsize>(plain.body.size()));
        session.sendRequest(request) << plain.body;
        Poco::Net::HTTPResponse response;
        readAll(session.receiveResponse(response));
        EXPECT_EQ(response.getStatus(), plain.status);
        const std::string line = run.line();
        if (plain.exact) {
            EXPECT_EQ(line, plain.line);
        } else {
            EXPECT_EQ(line.rfind(plain.line, 0), 0u) << line;
            EXPECT_EQ(line.size(), plain.line.size() + 36) << line; // a UUID
        }
    }
    EXPECT_EQ(run.interrupt(), 0);
    std::istringstream summary(run.restOfOutput());
    std::string entry;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_TRUE(std::getline(summary, entry));
        EXPECT_EQ(entry.rfind(std::to_string(i) + " " + requests[i].method + " " + requests[i].target + " -> " +
                                  std::to_string(requests[i].status),
                              0),
                  0u)
            << entry;
        // Only the agent-id request asks for a token here.
        EXPECT_EQ(entry.find(" no token, ") == std::string::npos, requests[i].method == "POST") << entry;
    }
    EXPECT_FALSE(std::getline(summary, entry)) << entry;
}

// The agent-control channel logs in with the tenant secret before it pings;
// a person trying a collector sees both, and a refused login.
struct ControlChannelCase {
    const char* name;
    std::string answerSecret; // what the client computes its answer with
    std::string loginLine;    // after "#0 agent-control login: "
    bool pings;
};

class CloudSimProgramControlChannelTest : public ::testing::TestWithParam<ControlChannelCase> {};

TEST_P(CloudSimProgramControlChannelTest, PrintsTheLoginAndEachPing) {
    const std::string secret = "run-secret";
    const ControlChannelCase& c = GetParam();
    ProgramRun run({"--secret", secret});
    const std::string baseUrl = run.line();
    ASSERT_EQ(baseUrl.rfind("http://127.0.0.1:", 0), 0u) << baseUrl;

    const std::string path = "/agentcontrol/controlsocket/acme/00000000-0000-4000-8000-000000000001";
    Poco::Net::HTTPClientSession session("127.0.0.1", portOf(baseUrl));
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    Poco::Net::WebSocket socket(session, request, response);
    socket.setReceiveTimeout(Poco::Timespan(20, 0));
    EXPECT_EQ(run.line(), "#0 GET " + path + " -> 101 upgraded, agent-control channel (no token; its login follows)");

    std::string challenge;
    ASSERT_TRUE(cloudsim::decodeChallenge(cloudsim::LoginFraming::RoutedV2, cloudsim_test::receive(socket).payload,
                                          challenge));
    cloudsim_test::send(socket, cloudsim::encodeResponse(cloudsim::LoginFraming::RoutedV2,
                                                         cloudsim::opensslHmacSha256(c.answerSecret, challenge)));
    cloudsim::decodeResult(cloudsim::LoginFraming::RoutedV2, cloudsim_test::receive(socket).payload);
    EXPECT_EQ(run.line(), "#0 agent-control login: " + c.loginLine);

    if (c.pings) {
        for (uint64_t sequence : {1u, 2u}) {
            std::deque<agent::v2::RoutedAgentMsg> pings(1);
            pings[0].mutable_agent()->mutable_control()->mutable_ping()->set_sequence(sequence);
            std::string frame;
            writeV2Frames(pings, frame);
            cloudsim_test::send(socket, frame);
            std::vector<MessagePtr> pongs;
            ASSERT_TRUE(readV2Frames(cloudsim_test::receive(socket).payload, pongs));
            ASSERT_EQ(pongs.size(), 1u);
            EXPECT_EQ(pongs[0]->protocol.v2().control().pong().sequence(), sequence);
            EXPECT_EQ(run.line(), "#0 agent-control ping " + std::to_string(sequence) + ", pong sent");
        }
    }
    socket.shutdown();
    EXPECT_EQ(run.interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloudSimProgramControlChannelTest,
    ::testing::Values(ControlChannelCase{"RightSecret", "run-secret", "accepted", true},
                      ControlChannelCase{"WrongSecret", "other-secret", "refused (status 2)", false}),
    [](const ::testing::TestParamInfo<ControlChannelCase>& info) { return std::string(info.param.name); });

} // namespace
