// The test cloud's upgrade side, driven by Poco's own client WebSocket over
// loopback: header recording, the independent token check, each scripted
// fault as the client sees it.

#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include "agentlib/cloud/Authentication.h"
#include "cloudsim/WebSocketClient.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/SignedTokenCheck.h"
#include "LoopbackListener.h"
#include "WallClock.h"

using cloudsim::CloudSim;
using cloudsim::ConnectionRecord;
using cloudsim::UpgradeFault;
using cloudsim_test::UpgradeOptions;
using cloudsim_test::upgrade;

namespace {

const std::string kTenantSecret = "tenant-secret-1";

using cloudsim_test::readAll;

class CloudSimUpgradeTest : public ::testing::Test {
protected:
    CloudSimUpgradeTest() { sim.setSecret(kTenantSecret); }

    UpgradeOptions signedOptions() {
        UpgradeOptions options;
        options.token = Auth::signedToken(kTenantSecret);
        return options;
    }

    CloudSim sim;
};

} // namespace

TEST_F(CloudSimUpgradeTest, ListensOnLoopbackWithARealPort) {
    EXPECT_NE(sim.port(), 0);
    EXPECT_EQ(sim.baseUrl(), "http://127.0.0.1:" + std::to_string(sim.port()));
}

TEST_F(CloudSimUpgradeTest, GoodTokenIsAcceptedAndTheRequestRecorded) {
    UpgradeOptions options = signedOptions();
    options.headers = {{"Kesto-Agent-Protocol", "2"}, {"Kesto-Association", "0 -1"}};
    auto attempt = upgrade(sim, options);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    EXPECT_EQ(attempt.response.getStatus(), 101);

    ConnectionRecord record = sim.connection(0);
    EXPECT_EQ(record.method, "GET");
    EXPECT_EQ(record.path, options.path);
    EXPECT_EQ(record.version, "HTTP/1.1");
    EXPECT_TRUE(record.handshakeProblems.empty());
    EXPECT_TRUE(record.tokenPresent);
    EXPECT_TRUE(record.tokenValid) << record.tokenProblem;
    EXPECT_EQ(record.token, options.token);
    EXPECT_EQ(record.header("kesto-agent-protocol"), "2");
    EXPECT_EQ(record.header("Kesto-Association"), "0 -1");
    EXPECT_EQ(record.header("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(record.answeredStatus, 101);
    EXPECT_TRUE(record.upgraded);
}

TEST_F(CloudSimUpgradeTest, BadTokensAreRefusedWith401) {
    struct Case {
        const char* name;
        std::string token;
        std::string password;
        const char* problem;
    };
    const std::string nonce(32, 'a');
    std::vector<Case> cases = {
        {"none", "", "", "no Basic credentials"},
        {"other secret", Auth::signedToken("another-secret"), "", "token signature"},
        {"malformed", "1-abc-def-012", "", "token format"},
        {"upper-case hex", cloudsim::makeSignedToken(kTenantSecret, std::string(32, 'A'), wallClockMillis()), "", "token format"},
        {"ten minutes old", cloudsim::makeSignedToken(kTenantSecret, nonce, wallClockMillis() - 600000), "", "token time"},
        {"password given", Auth::signedToken(kTenantSecret), "x", "password not empty"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        UpgradeOptions options;
        options.token = cases[i].token;
        options.password = cases[i].password;
        auto attempt = upgrade(sim, options);
        EXPECT_FALSE(attempt.socket);
        EXPECT_EQ(attempt.response.getStatus(), 401);
        EXPECT_EQ(attempt.errorCode, Poco::Net::WebSocket::WS_ERR_UNAUTHORIZED);
        ConnectionRecord record = sim.connection(i);
        EXPECT_FALSE(record.tokenValid);
        EXPECT_EQ(record.tokenProblem, cases[i].problem);
        EXPECT_EQ(record.answeredStatus, 401);
        EXPECT_FALSE(record.upgraded);
    }
}

TEST_F(CloudSimUpgradeTest, ReplayedTokenIsRefused) {
    UpgradeOptions options = signedOptions();
    auto first = upgrade(sim, options);
    ASSERT_TRUE(first.socket) << first.errorText;
    auto second = upgrade(sim, options);
    EXPECT_EQ(second.response.getStatus(), 401);
    EXPECT_EQ(sim.connection(1).tokenProblem, "nonce seen before");
}

TEST_F(CloudSimUpgradeTest, TokenCheckCanBeSwitchedOff) {
    sim.setTokenCheck(false);
    auto attempt = upgrade(sim, UpgradeOptions{});
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    EXPECT_FALSE(sim.connection(0).tokenPresent);
}

TEST_F(CloudSimUpgradeTest, RequestWithoutUpgradeHeadersGets400AndIsRecorded) {
    Poco::Net::HTTPClientSession session("127.0.0.1", sim.port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/agents/x/api",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body = readAll(session.receiveResponse(response));
    EXPECT_EQ(response.getStatus(), 400);
    ConnectionRecord record = sim.connection(0);
    EXPECT_EQ(record.answeredStatus, 400);
    std::vector<std::string> expected = {"no Connection: Upgrade", "no Upgrade: websocket",
                                         "Sec-WebSocket-Version not 13", "Sec-WebSocket-Key not 16 bytes of base64"};
    EXPECT_EQ(record.handshakeProblems, expected);
    EXPECT_EQ(body, "Not a WebSocket upgrade this cloud accepts: no Connection: Upgrade; no Upgrade: websocket; "
                    "Sec-WebSocket-Version not 13; Sec-WebSocket-Key not 16 bytes of base64\n");
}

TEST_F(CloudSimUpgradeTest, RefusedTokenAnswerSaysWhy) {
    // Written by hand: Poco's client session would replace the Connection header.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", sim.port()));
    const std::string request = "GET /agents/x/api HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    Poco::Net::SocketStream stream(socket);
    std::string answer = readAll(stream);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
    const std::string body = "Token refused: no Basic credentials\n";
    ASSERT_GE(answer.size(), body.size()) << answer;
    EXPECT_EQ(answer.substr(answer.size() - body.size()), body) << answer;
}

TEST_F(CloudSimUpgradeTest, ObserverHearsEachRequestAsItsAnswerIsDecided) {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> heard;
    sim.setRequestObserver([&](const ConnectionRecord& record) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.emplace_back(record.target, record.answeredStatus);
    });
    sim.queueFault(UpgradeFault::answer(503));
    EXPECT_EQ(upgrade(sim, signedOptions()).response.getStatus(), 503);
    UpgradeOptions options = signedOptions();
    options.path = "/agents/a1/api";
    auto attempt = upgrade(sim, options);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    // The upgraded connection is still open: it was told of before its session.
    sim.setRequestObserver(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<std::string, int>> expected = {{UpgradeOptions{}.path, 503}, {"/agents/a1/api", 101}};
    EXPECT_EQ(heard, expected);
}

TEST(CloudSimPortTest, APortInUseIsAnErrorNotShared) {
    Poco::Net::ServerSocket holder = loopbackListener();
    cloudsim::CloudSimOptions options;
    options.port = holder.address().port();
    EXPECT_THROW(CloudSim sim(options), Poco::Net::NetException);
}

TEST_F(CloudSimUpgradeTest, ScriptedStatusAnswersReachTheClient) {
    struct Case {
        int status;
        const char* reason;
        int clientCode;
    };
    const std::vector<Case> cases = {
        {401, "Unauthorized", Poco::Net::WebSocket::WS_ERR_UNAUTHORIZED},
        {403, "Forbidden", Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE},
        {404, "Not Found", Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE},
        {200, "OK", Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE},
        {302, "Found", Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].status);
        sim.setFault(UpgradeFault::answer(cases[i].status));
        auto attempt = upgrade(sim, signedOptions());
        EXPECT_FALSE(attempt.socket);
        EXPECT_EQ(attempt.response.getStatus(), cases[i].status);
        EXPECT_EQ(attempt.response.getReason(), cases[i].reason);
        EXPECT_EQ(attempt.errorCode, cases[i].clientCode);
        EXPECT_EQ(sim.connection(i).answeredStatus, cases[i].status);
        EXPECT_TRUE(sim.connection(i).tokenValid); // checked and recorded even when the answer is scripted
    }
}

TEST_F(CloudSimUpgradeTest, ScriptedReasonPhraseIsSent) {
    sim.setFault(UpgradeFault::answer(426, "Upgrade Required"));
    auto attempt = upgrade(sim, signedOptions());
    EXPECT_EQ(attempt.response.getStatus(), 426);
    EXPECT_NE(attempt.errorText.find("Upgrade Required"), std::string::npos) << attempt.errorText;
}

TEST_F(CloudSimUpgradeTest, RedirectsCarryTheLocationAndLeadToTheOtherPath) {
    for (int status : {303, 308}) {
        SCOPED_TRACE(status);
        CloudSim redirecting;
        redirecting.setSecret(kTenantSecret);
        std::string target = redirecting.baseUrl() + "/moved/api";
        redirecting.setPathFault("/first/api", UpgradeFault::redirect(status, target));

        UpgradeOptions options = signedOptions();
        options.path = "/first/api";
        auto first = upgrade(redirecting, options);
        EXPECT_FALSE(first.socket);
        EXPECT_EQ(first.response.getStatus(), status);
        EXPECT_EQ(first.response.get("Location", ""), target);

        options = signedOptions();
        options.path = "/moved/api";
        auto second = upgrade(redirecting, options);
        ASSERT_TRUE(second.socket) << second.errorText;
        EXPECT_EQ(redirecting.connection(0).path, "/first/api");
        EXPECT_EQ(redirecting.connection(1).path, "/moved/api");
        EXPECT_EQ(redirecting.connection(1).answeredStatus, 101);
    }
}

TEST_F(CloudSimUpgradeTest, QueuedFaultAppliesToTheNextUpgradeOnly) {
    sim.queueFault(UpgradeFault::answer(503));
    EXPECT_EQ(upgrade(sim, signedOptions()).response.getStatus(), 503);
    auto second = upgrade(sim, signedOptions());
    EXPECT_TRUE(second.socket) << second.errorText;
}

TEST_F(CloudSimUpgradeTest, WrongAcceptKeyFailsTheClientsCheck) {
    sim.setFault(UpgradeFault::wrongAccept());
    auto attempt = upgrade(sim, signedOptions());
    EXPECT_FALSE(attempt.socket);
    EXPECT_EQ(attempt.response.getStatus(), 101);
    EXPECT_EQ(attempt.errorCode, Poco::Net::WebSocket::WS_ERR_HANDSHAKE_ACCEPT);
    EXPECT_FALSE(sim.connection(0).upgraded);
}

TEST_F(CloudSimUpgradeTest, ConnectionHeaderWithTwoTokensIsSent) {
    sim.setFault(UpgradeFault::badConnectionHeader());
    auto attempt = upgrade(sim, signedOptions());
    EXPECT_FALSE(attempt.socket);
    EXPECT_EQ(attempt.response.get("Connection", ""), "keep-alive, Upgrade");
    EXPECT_NE(attempt.errorText.find("No Connection: Upgrade header in handshake response"), std::string::npos)
        << attempt.errorText;
}

TEST_F(CloudSimUpgradeTest, SilenceLetsTheClientTimeOutUntilReleased) {
    sim.setFault(UpgradeFault::silence());
    UpgradeOptions options = signedOptions();
    options.timeout = Poco::Timespan(0, 300 * 1000);
    auto attempt = upgrade(sim, options);
    EXPECT_FALSE(attempt.socket);
    EXPECT_EQ(attempt.errorName, "Timeout");
    EXPECT_EQ(sim.connection(0).answeredStatus, 0);

    sim.releaseSilences();
    sim.setFault(UpgradeFault::none());
    auto next = upgrade(sim, signedOptions());
    EXPECT_TRUE(next.socket) << next.errorText;
}

TEST_F(CloudSimUpgradeTest, DropClosesWithoutAnAnswer) {
    sim.setFault(UpgradeFault::drop());
    auto attempt = upgrade(sim, signedOptions());
    EXPECT_FALSE(attempt.socket);
    EXPECT_FALSE(attempt.errorName.empty());
    EXPECT_EQ(sim.connection(0).answeredStatus, 0);
}

TEST_F(CloudSimUpgradeTest, RefusedWhileClosedAndAcceptedAgainOnTheSamePort) {
    uint16_t port = sim.port();
    sim.refuseConnections();
    auto refused = upgrade(sim, signedOptions());
    EXPECT_FALSE(refused.socket);
    EXPECT_EQ(refused.errorName, "Connection refused");
    EXPECT_EQ(sim.connectionCount(), 0u);

    sim.acceptConnections();
    EXPECT_EQ(sim.port(), port);
    auto accepted = upgrade(sim, signedOptions());
    EXPECT_TRUE(accepted.socket) << accepted.errorText;
}

TEST_F(CloudSimUpgradeTest, SilentListenerCompletesTcpButNeverAnswers) {
    sim.silenceConnections();
    UpgradeOptions options = signedOptions();
    options.timeout = Poco::Timespan(0, 300 * 1000);
    auto attempt = upgrade(sim, options);
    EXPECT_FALSE(attempt.socket);
    EXPECT_EQ(attempt.errorName, "Timeout"); // connected, then no answer
    EXPECT_EQ(sim.connectionCount(), 0u);

    sim.refuseConnections(); // from silent to refusing
    EXPECT_EQ(upgrade(sim, signedOptions()).errorName, "Connection refused");
    sim.acceptConnections();
    auto accepted = upgrade(sim, signedOptions());
    EXPECT_TRUE(accepted.socket) << accepted.errorText;
}
