// The challenge/response login as the test cloud runs it, answered by a
// client that computes the HMAC itself, in each framing and each scripted
// outcome.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudsim/WebSocketClient.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/LoginFraming.h"
#include "cloudsim/lib/SignedTokenCheck.h"

using cloudsim::CloudSim;
using cloudsim::ConnectionRecord;
using cloudsim::LoginFraming;
using cloudsim::LoginOutcome;
using cloudsim::LoginScript;
using cloudsim_test::Frame;
using cloudsim_test::receive;
using cloudsim_test::send;
using cloudsim_test::UpgradeOptions;
using cloudsim_test::upgrade;

namespace {

const std::string kLoginSecret = "agent-control-secret";
using cloudsim_test::kPing;
using cloudsim_test::kPong;
constexpr int kSuccess = 1;
constexpr int kUnauthorized = 2;

const char* framingName(LoginFraming framing) {
    switch (framing) {
    case LoginFraming::AuthMsg:
        return "AuthMsg";
    case LoginFraming::Health:
        return "Health";
    case LoginFraming::RoutedV2:
        return "RoutedV2";
    case LoginFraming::None:
        break;
    }
    return "None";
}

class CloudSimLoginTest : public ::testing::TestWithParam<LoginFraming> {
protected:
    CloudSimLoginTest() {
        sim.setSecret(kLoginSecret);
        sim.setTokenCheck(false); // the secondary links carry no token
    }

    cloudsim_test::UpgradeAttempt connect(LoginOutcome outcome, const std::string& challenge = "") {
        sim.setLogin(LoginScript{GetParam(), outcome, challenge});
        UpgradeOptions options;
        options.path = "/agentcontrol/controlsocket/acme/00000000-0000-4000-8000-000000000001";
        return upgrade(sim, options);
    }

    std::string readChallenge(Poco::Net::WebSocket& socket) {
        Frame frame = receive(socket);
        std::string challenge;
        EXPECT_TRUE(cloudsim::decodeChallenge(GetParam(), frame.payload, challenge));
        return challenge;
    }

    int readResult(Poco::Net::WebSocket& socket) {
        Frame frame = receive(socket);
        int result = cloudsim::decodeResult(GetParam(), frame.payload);
        EXPECT_NE(result, -1) << "flags " << frame.flags << " size " << frame.payload.size();
        return result;
    }

    // A ping's pong proves that nothing else was queued before it.
    void expectNothingPending(Poco::Net::WebSocket& socket) {
        send(socket, "mark", kPing);
        Frame next = receive(socket);
        EXPECT_EQ(next.flags, kPong);
        EXPECT_EQ(next.payload, "mark");
    }

    CloudSim sim;
};

} // namespace

TEST_P(CloudSimLoginTest, RightAnswerSucceeds) {
    auto attempt = connect(LoginOutcome::Verify);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    std::string challenge = readChallenge(*attempt.socket);
    EXPECT_EQ(challenge.size(), 32u);
    send(*attempt.socket, cloudsim::encodeResponse(GetParam(), cloudsim::opensslHmacSha256(kLoginSecret, challenge)));
    EXPECT_EQ(readResult(*attempt.socket), kSuccess);

    ConnectionRecord record = sim.connection(0);
    EXPECT_EQ(record.login.challengesSent, 1);
    EXPECT_EQ(record.login.challenge, challenge);
    EXPECT_TRUE(record.login.responseDecoded);
    EXPECT_TRUE(record.login.responseValid);
    EXPECT_EQ(record.login.resultSent, kSuccess);

    // After the login the link echoes as usual.
    send(*attempt.socket, "after");
    EXPECT_EQ(receive(*attempt.socket).payload, "after");
}

TEST_P(CloudSimLoginTest, WrongAnswerIsUnauthorized) {
    auto attempt = connect(LoginOutcome::Verify);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    std::string challenge = readChallenge(*attempt.socket);
    send(*attempt.socket, cloudsim::encodeResponse(GetParam(), cloudsim::opensslHmacSha256("wrong", challenge)));
    EXPECT_EQ(readResult(*attempt.socket), kUnauthorized);
    ConnectionRecord record = sim.connection(0);
    EXPECT_TRUE(record.login.responseDecoded);
    EXPECT_FALSE(record.login.responseValid);
    EXPECT_EQ(record.login.resultSent, kUnauthorized);
}

TEST_P(CloudSimLoginTest, UndecodableAnswerIsUnauthorized) {
    auto attempt = connect(LoginOutcome::Verify);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    readChallenge(*attempt.socket);
    send(*attempt.socket, std::string("\xff\xff\xff", 3));
    EXPECT_EQ(readResult(*attempt.socket), kUnauthorized);
    EXPECT_FALSE(sim.connection(0).login.responseDecoded);
}

TEST_P(CloudSimLoginTest, ScriptedUnauthorizedRefusesEvenTheRightAnswer) {
    auto attempt = connect(LoginOutcome::Unauthorized);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    std::string challenge = readChallenge(*attempt.socket);
    send(*attempt.socket, cloudsim::encodeResponse(GetParam(), cloudsim::opensslHmacSha256(kLoginSecret, challenge)));
    EXPECT_EQ(readResult(*attempt.socket), kUnauthorized);
    EXPECT_TRUE(sim.connection(0).login.responseValid);
}

TEST_P(CloudSimLoginTest, DuplicateChallengeSendsTwoAndNoResult) {
    auto attempt = connect(LoginOutcome::DuplicateChallenge);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    std::string first = readChallenge(*attempt.socket);
    std::string second = readChallenge(*attempt.socket);
    EXPECT_EQ(first, second);
    send(*attempt.socket, cloudsim::encodeResponse(GetParam(), cloudsim::opensslHmacSha256(kLoginSecret, first)));
    expectNothingPending(*attempt.socket);
    ConnectionRecord record = sim.connection(0);
    EXPECT_EQ(record.login.challengesSent, 2);
    EXPECT_EQ(record.login.resultSent, -1);
}

TEST_P(CloudSimLoginTest, NoChallengeSendsNothing) {
    auto attempt = connect(LoginOutcome::NoChallenge);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    expectNothingPending(*attempt.socket);
    EXPECT_EQ(sim.connection(0).login.challengesSent, 0);
}

TEST_P(CloudSimLoginTest, NoResultLeavesTheAnswerUnanswered) {
    auto attempt = connect(LoginOutcome::NoResult);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    std::string challenge = readChallenge(*attempt.socket);
    send(*attempt.socket, cloudsim::encodeResponse(GetParam(), cloudsim::opensslHmacSha256(kLoginSecret, challenge)));
    expectNothingPending(*attempt.socket);
    ConnectionRecord record = sim.connection(0);
    EXPECT_TRUE(record.login.responseValid);
    EXPECT_EQ(record.login.resultSent, -1);
}

TEST_P(CloudSimLoginTest, ScriptedShortChallengeIsSentAsGiven) {
    const std::string challenge(16, '\x07');
    auto attempt = connect(LoginOutcome::Verify, challenge);
    ASSERT_TRUE(attempt.socket) << attempt.errorText;
    EXPECT_EQ(readChallenge(*attempt.socket), challenge);
    send(*attempt.socket, cloudsim::encodeResponse(GetParam(), cloudsim::opensslHmacSha256(kLoginSecret, challenge)));
    EXPECT_EQ(readResult(*attempt.socket), kSuccess);
}

TEST_P(CloudSimLoginTest, EachConnectionGetsAFreshChallenge) {
    auto first = connect(LoginOutcome::Verify);
    auto second = connect(LoginOutcome::Verify);
    ASSERT_TRUE(first.socket && second.socket);
    EXPECT_NE(readChallenge(*first.socket), readChallenge(*second.socket));
}

INSTANTIATE_TEST_SUITE_P(Framings, CloudSimLoginTest,
                         ::testing::Values(LoginFraming::AuthMsg, LoginFraming::Health, LoginFraming::RoutedV2),
                         [](const ::testing::TestParamInfo<LoginFraming>& info) { return framingName(info.param); });

TEST(LoginFramingTest, FramesStartAsTheirFramingRequires) {
    std::string health = cloudsim::encodeChallenge(LoginFraming::Health, std::string(32, 'c'));
    EXPECT_EQ(static_cast<unsigned char>(health[0]), health.size() - 1); // varint length of the HealthMsg
    std::string routed = cloudsim::encodeChallenge(LoginFraming::RoutedV2, std::string(32, 'c'));
    ASSERT_GE(routed.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(routed[0]), 0x1f); // gzip
    EXPECT_EQ(static_cast<unsigned char>(routed[1]), 0x8b);

    std::string response;
    EXPECT_FALSE(cloudsim::decodeResponse(LoginFraming::Health, cloudsim::encodeChallenge(LoginFraming::Health, "c"),
                                          response));
    EXPECT_EQ(cloudsim::decodeResult(LoginFraming::AuthMsg, cloudsim::encodeResult(LoginFraming::AuthMsg, 7)), 7);
}
