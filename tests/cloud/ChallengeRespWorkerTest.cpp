// The challenge/response workers against the test cloud's login, over the
// generic WebSocket actor: a small channel actor stands in for the owner (it
// opens the WebSocket actor and passes the server's login messages on), so
// the worker's frames meet the server's own check of the HMAC.

#include <gtest/gtest.h>

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/NetException.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "net/SelectFrontTest.h"
#include "agentlib/cloud/Authentication.h"
#include "agentlib/cloud/ChallengeRespWorker.h"
#include "agentlib/cloud/HealthChallengeRespWorker.h"
#include "agentlib/cloud/RoutedAgentChallengeRespWorker.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/Selecter.h"
#include "agentlib/net/WebSocketNB.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/LoginFraming.h"

using agent::auth::v1::AuthRFC6287Result;
using cloudsim::CloudSim;
using cloudsim::LoginFraming;
using cloudsim::LoginOutcome;
using cloudsim::LoginScript;

namespace {

const std::string kLoginSecret = "login-secret";

// What the channel saw: the status its worker reported (-1: none yet).
struct ChannelResult {
    int status = -1;
};

// The owner of a secondary channel: it opens the generic WebSocket actor,
// registers once connected, starts the worker over it and passes the
// server's login messages on, as the real owners do. The worker's writes go
// to the WebSocket actor itself; the test cloud records them.
class LoginChannel {
public:
    LoginChannel(const CloudSim& sim, LoginFraming framing) : m_url(sim.baseUrl() + "/login"), m_framing(framing) {}

    Props props(std::shared_ptr<std::promise<ChannelResult>> done) {
        auto self = this;
        return scripted([self, done](ScriptedActor& actor) {
            actor.onStart = [self] { self->open(); };
            actor.onMessage = [self, done](const MessagePtr& message) { self->handle(message, done); };
            actor.onTerminated = [] {};
        });
    }

private:
    void open() {
        HttpRequest description;
        description.set_method(HttpRequest::METHOD_GET);
        description.set_uri(m_url);
        description.set_protocol(HTTP_1_1);
        m_webSocket = Actor::actorOf(ActorProps::baseWebSocket(description, Auth::signedToken(kLoginSecret), "", 19000,
                                                               100, false, true, "WebSocket_Login"),
                                     "WebSocket_Login");
    }

    void handle(const MessagePtr& message, const std::shared_ptr<std::promise<ChannelResult>>& done) {
        const TcpEvent& event = message->v1().tcp_event();
        if (event.has_connected()) {
            auto reg = newMessage(Message::kInternalId);
            reg->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_keep_open_on_peer_closed(false);
            reg->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_use_resume_writing(false);
            Actor::tell(m_webSocket, reg, Actor::self());
            Props worker = m_framing == LoginFraming::RoutedV2
                               ? Auth::RoutedAgentChallengeRespWorker::props(m_webSocket, kLoginSecret)
                               : Auth::HealthChallengeRespWorker::props(m_webSocket, kLoginSecret);
            m_worker = Actor::actorOf(worker, "AuthWorker");
            return;
        }
        if (event.has_received()) {
            passOn(event.received());
            return;
        }
        if (message->v1().has_auth() && message->v1().auth().has_rfc6287_challenge_result() && !m_reported) {
            m_reported = true;
            m_result.status = message->v1().auth().rfc6287_challenge_result().result();
            done->set_value(m_result);
        }
    }

    // The server's login messages go to the worker as the owners pass them:
    // a v2 auth message on the agent-control channel, a v1 one otherwise.
    void passOn(const std::string& frame) {
        agent::auth::v1::AuthMsg auth;
        std::string challenge;
        int status = cloudsim::decodeResult(m_framing, frame);
        if (cloudsim::decodeChallenge(m_framing, frame, challenge)) {
            auth.mutable_rfc6287_challenge()->set_challenge(challenge);
        } else if (status >= 0) {
            auth.mutable_rfc6287_challenge_result()->set_result(static_cast<AuthRFC6287Result::AuthRFC6287Status>(status));
        }
        if (auth.msg_case() != agent::auth::v1::AuthMsg::MSG_NOT_SET) {
            auto message = Auth::newAuthMessage();
            if (m_framing == LoginFraming::RoutedV2) {
                *message->protocol.mutable_v2()->mutable_auth() = auth;
            } else {
                *message->protocol.mutable_v1()->mutable_auth() = auth;
            }
            Actor::tell(m_worker, std::move(message), Actor::self());
        }
    }

    std::string m_url;
    LoginFraming m_framing;
    bool m_reported = false;
    ActorRef m_webSocket;
    ActorRef m_worker;
    ChannelResult m_result;
};

class ChallengeRespWorkerTest : public SelectFrontTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        initNetworkTest();
        copyBuiltInDefaults();
        setKey("proxy-type", "");
        setKey("Authentication.challenge-timeout-ms", "30000");
        registerBaseWebSocketProps();
        startWithSelectFront();
    }

    void TearDown() override {
        stopSystemWakingTheSelectActor();
        // The actors used them until the system ended.
        m_channels.clear();
        Selecter::resetGlobal();
        ActorProps::resetToPlaceholders();
        ActorTest::TearDown();
    }

    ChannelResult login(const CloudSim& sim, LoginFraming framing) {
        auto channel = std::make_shared<LoginChannel>(sim, framing);
        m_channels.push_back(channel);
        auto done = std::make_shared<std::promise<ChannelResult>>();
        auto result = done->get_future();
        spawn(channel->props(done), "Channel" + std::to_string(m_channels.size()));
        if (result.wait_for(kHangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "no login result";
            return {};
        }
        return result.get();
    }

    std::vector<std::shared_ptr<LoginChannel>> m_channels;
};

struct Scenario {
    std::string name;
    LoginFraming framing;
    LoginOutcome outcome;
    int timeoutMs;
    int status;
    int responses;   // responses the worker wrote
    bool validReply; // the server found the response right
};

class ChallengeRespScenarioTest : public ChallengeRespWorkerTest, public ::testing::WithParamInterface<Scenario> {};

} // namespace

TEST_P(ChallengeRespScenarioTest, ReportsTheOutcome) {
    const Scenario& scenario = GetParam();
    setKey("Authentication.challenge-timeout-ms", std::to_string(scenario.timeoutMs));
    CloudSim sim;
    sim.setSecret(kLoginSecret);
    sim.setLogin(LoginScript{scenario.framing, scenario.outcome, ""});
    ChannelResult result = login(sim, scenario.framing);
    EXPECT_EQ(result.status, scenario.status);
    if (scenario.responses == 0) {
        ASSERT_TRUE(sim.waitForConnections(1));
        EXPECT_TRUE(sim.connection(0).dataFrames().empty());
    } else {
        ASSERT_TRUE(sim.waitFor([](const auto& records) { return !records.empty() && records[0].login.responseReceived; }));
        auto record = sim.connection(0);
        auto frames = record.dataFrames();
        ASSERT_EQ(static_cast<int>(frames.size()), scenario.responses);
        const std::string& firstWrite = frames[0].payload;
        EXPECT_EQ(frames[0].flags, 0x82);
        EXPECT_TRUE(record.login.responseDecoded);
        EXPECT_EQ(record.login.responseValid, scenario.validReply);
        EXPECT_EQ(record.login.response, std::string(reinterpret_cast<const char*>(
                                                         Auth::computeResponse(kLoginSecret, record.login.challenge).data()),
                                                     32));
        // The routed frame is one gzip stream; the health frame starts with its varint length.
        if (scenario.framing == LoginFraming::RoutedV2) {
            EXPECT_EQ(firstWrite.substr(0, 2), "\x1f\x8b");
        } else {
            EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(firstWrite[0])),
                      firstWrite.size() - 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Login, ChallengeRespScenarioTest,
    ::testing::Values(
        Scenario{"HealthSuccess", LoginFraming::Health, LoginOutcome::Verify, 30000, AuthRFC6287Result::SUCCESS, 1,
                 true},
        Scenario{"RoutedSuccess", LoginFraming::RoutedV2, LoginOutcome::Verify, 30000, AuthRFC6287Result::SUCCESS,
                 1, true},
        Scenario{"Unauthorized", LoginFraming::Health, LoginOutcome::Unauthorized, 30000,
                 AuthRFC6287Result::ERR_UNAUTHORIZED, 1, true},
        Scenario{"DuplicateChallenge", LoginFraming::Health, LoginOutcome::DuplicateChallenge, 30000,
                 AuthRFC6287Result::ERR_CHALLENGE_DUPLICATE, 1, true},
        Scenario{"NoChallenge", LoginFraming::Health, LoginOutcome::NoChallenge, 200,
                 AuthRFC6287Result::ERR_CHALLENGE_TIMEOUT, 0, false},
        Scenario{"NoResult", LoginFraming::RoutedV2, LoginOutcome::NoResult, 200,
                 AuthRFC6287Result::ERR_RESULT_TIMEOUT, 1, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChallengeRespWorkerTest, LostWebSocketIsReportedAsDisconnected) {
    auto status = std::make_shared<std::promise<int>>();
    auto webSocket = spawn(scripted([](ScriptedActor&) {}), "FakeWebSocket");
    spawn(scripted([status, webSocket](ScriptedActor& actor) {
              actor.onStart = [webSocket] {
                  Actor::actorOf(Auth::HealthChallengeRespWorker::props(webSocket, kLoginSecret), "HealthAuthWorker");
              };
              actor.onMessage = [status](const MessagePtr& message) {
                  if (message->v1().auth().has_rfc6287_challenge_result()) {
                      status->set_value(message->v1().auth().rfc6287_challenge_result().result());
                  }
              };
              actor.onTerminated = [] {};
          }),
          "Owner");
    // Let the worker watch before the WebSocket actor ends; a watch of an
    // ended actor reports the end as well.
    stopAndWait(webSocket);
    auto result = status->get_future();
    ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(result.get(), AuthRFC6287Result::ERR_DISCONNECTED);
    EXPECT_TRUE(m_logger->waitForLine("Authorization (RFC6287) failed! Websocket disconnected!"));
}

// Without a server: the test tells the worker what the owner would pass on.
class ChallengeRespWorkerDirectTest : public ChallengeRespWorkerTest {
protected:
    void TearDown() override {
        m_webSocket.reset(); // a held reference would keep its cell past the end
        ChallengeRespWorkerTest::TearDown();
    }

    // Starts a worker under an owner that records results; returns the worker.
    ActorRef startWorker(const std::shared_ptr<std::promise<int>>& status) {
        m_webSocket = spawn(scripted([this](ScriptedActor& actor) {
                                actor.onMessage = [this](const MessagePtr& message) {
                                    if (message->v1().tcp_command().msg_case() == TcpCommand::kWrite) ++m_writes;
                                };
                            }),
                            "FakeWebSocket");
        auto worker = std::make_shared<std::promise<ActorRef>>();
        ActorRef webSocket = m_webSocket;
        spawn(scripted([status, webSocket, worker](ScriptedActor& actor) {
                  actor.onStart = [webSocket, worker] {
                      worker->set_value(Actor::actorOf(
                          Auth::HealthChallengeRespWorker::props(webSocket, kLoginSecret), "HealthAuthWorker"));
                  };
                  actor.onMessage = [status](const MessagePtr& message) {
                      if (message->v1().auth().has_rfc6287_challenge_result()) {
                          status->set_value(message->v1().auth().rfc6287_challenge_result().result());
                      }
                  };
                  actor.onTerminated = [] {};
              }),
              "Owner");
        return worker->get_future().get();
    }

    static MessagePtr authMessage(const agent::auth::v1::AuthMsg& auth) {
        auto message = Auth::newAuthMessage();
        *message->protocol.mutable_v1()->mutable_auth() = auth;
        return message;
    }

    ActorRef m_webSocket;
    std::atomic<int> m_writes{0};
};

TEST_F(ChallengeRespWorkerDirectTest, ResultBeforeAnyChallengeIsPassedOn) {
    auto status = std::make_shared<std::promise<int>>();
    ActorRef worker = startWorker(status);
    agent::auth::v1::AuthMsg result;
    result.mutable_rfc6287_challenge_result()->set_result(AuthRFC6287Result::ERR_UNAUTHORIZED);
    worker->tell(ActorRef(), authMessage(result));
    auto got = status->get_future();
    ASSERT_EQ(got.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(got.get(), AuthRFC6287Result::ERR_UNAUTHORIZED);
    EXPECT_TRUE(m_logger->waitForLine("Authorization (RFC6287) failed! Server returned error: 2"));
    EXPECT_EQ(m_writes.load(), 0);
}

TEST_F(ChallengeRespWorkerDirectTest, NoTimeAllowedFailsAtTheFirstCheck) {
    setKey("Authentication.challenge-timeout-ms", "0");
    auto status = std::make_shared<std::promise<int>>();
    startWorker(status);
    auto got = status->get_future();
    ASSERT_EQ(got.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(got.get(), AuthRFC6287Result::ERR_CHALLENGE_TIMEOUT);
    EXPECT_TRUE(m_logger->waitForLine("Authorization (RFC6287) failed! No challenge from server!"));
}
