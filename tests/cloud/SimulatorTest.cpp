// The simulator client: the tenant record, the announcement, and the
// endpoint lookup against a stand-in data manager and web actor, with the
// wait between failed passes taken by the test instead of a sleep.

#include <gtest/gtest.h>

#include <atomic>

#include "actor/ActorTestSupport.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/core/StorageException.h"
#include "agentlib/cloud/Simulator.h"
#include "net/SessionTestSupport.h"

namespace {

struct AnswerCase {
    const char* name;
    std::string text;
    bool good;
    std::string address;
    int port;
    std::string routed;
    std::string users;
};

class SimulatorAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SimulatorAnswer, IsParsedOrRefused) {
    const AnswerCase& c = GetParam();
    std::string routed = "given-routed";
    std::string users = "given-users";
    if (!c.good) {
        EXPECT_ANY_THROW(parseSimulatorAnswer(c.text, routed, users));
        return;
    }
    const SimulatorEndpoint endpoint = parseSimulatorAnswer(c.text, routed, users);
    EXPECT_EQ(endpoint.hostName, "KestoSim");
    EXPECT_EQ(endpoint.address.toString(), c.address);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.extra, "");
    EXPECT_EQ(routed, c.routed);
    EXPECT_EQ(users, c.users);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimulatorAnswer,
    ::testing::Values(
        AnswerCase{"AddressAndPortOnly", "127.0.0.5/8443", true, "127.0.0.5", 8443, "given-routed", "given-users"},
        AnswerCase{"ThreeLinesTrimmed", "  127.0.0.9/443 \n 10.0.0.0/8 \n\tadmin:pw \nignored", true, "127.0.0.9",
                   443, "10.0.0.0/8", "admin:pw"},
        AnswerCase{"TwoLines", "127.0.0.1/1\nnets", true, "127.0.0.1", 1, "nets", "given-users"},
        AnswerCase{"NoSlash", "127.0.0.1:8443", false, "", 0, "", ""},
        AnswerCase{"PortNotANumber", "127.0.0.1/http", false, "", 0, "", ""},
        AnswerCase{"NotAnAddress", "localhost/80", false, "", 0, "", ""},
        AnswerCase{"TwoSlashes", "127.0.0.1/80/90", false, "", 0, "", ""},
        AnswerCase{"Empty", "", false, "", 0, "", ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

class SimulatorLookup : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        setKey("domain-prefix", "acme");
        setKey("com.kesto.simulator.tenantInfo.acme.suffix", "acme-sim");
        startSystem();
        m_requests = std::make_shared<Inbox>();
        // The web actor answers each sim_address with the next scripted text.
        m_web = spawn(scripted([this](ScriptedActor& actor) {
                          actor.onMessage = [this](const MessagePtr& message) {
                              m_requests->put(Received{message, Actor::sender()});
                              auto answer = newMessage(Message::kInternalId);
                              const int index = m_answered++;
                              answer->protocol.mutable_v1()->mutable_internal()->mutable_sim_address()->set_response(
                                  m_answers.at(static_cast<std::size_t>(std::min<int>(
                                      index, static_cast<int>(m_answers.size()) - 1))));
                              Actor::tell(Actor::sender(), answer);
                          };
                      }),
                      "WebActor");
        // The WebSocket data manager answers with the web actor attached.
        m_manager = spawn(scripted([this](ScriptedActor& actor) {
                              actor.onMessage = [this](const MessagePtr& message) {
                                  m_requests->put(Received{message, Actor::sender()});
                                  auto answer = newMessage(Message::kInternalId);
                                  answer->actors.push_back(m_web);
                                  Actor::tell(Actor::sender(), answer);
                              };
                          }),
                          "WebSocketDataManager");
        setSimulatorRetryWait([this](int64_t ms) {
            m_waits.push_back(ms);
            if (m_waits.size() == 2) setSimulatorDataManager(6, m_manager);
        });
    }
    void TearDown() override {
        setSimulatorRetryWait(nullptr);
        simulatorDataManagersClear();
        m_web.reset();
        m_manager.reset();
        m_requests->clear();
        ActorTest::TearDown();
    }

    std::vector<std::string> m_answers;
    std::atomic<int> m_answered{0};
    std::vector<int64_t> m_waits;
    std::shared_ptr<Inbox> m_requests;
    ActorRef m_web;
    ActorRef m_manager;
};

TEST_F(SimulatorLookup, RetriesEveryTenSecondsUntilTheSimulatorAnswersWell) {
    // Two passes with no data manager, then a bad answer, then a good one.
    m_answers = {"127.0.0.1:9000", " 127.0.0.7/9443 \nnets\nusers"};
    std::string routed;
    std::string users;
    const SimulatorSession session = simulatorSessionMessage();
    EXPECT_EQ(session.tenantSuffix, "acme-sim");
    const SimulatorEndpoint endpoint = simulatorAddress(session, routed, users);
    EXPECT_EQ(endpoint.address.toString(), "127.0.0.7");
    EXPECT_EQ(endpoint.port, 9443);
    EXPECT_EQ(routed, "nets");
    EXPECT_EQ(users, "users");
    EXPECT_EQ(m_waits, (std::vector<int64_t>{10000, 10000, 10000}));
    EXPECT_EQ(m_logger->countContaining("Failed to get the simulator's address. Is it running?"), 3u);
    // The data manager was asked with the tenant suffix, the web actor with an empty response.
    Received ask = m_requests->take([](const Message& m) { return m.v1().internal().has_sim(); });
    ASSERT_TRUE(ask.message);
    EXPECT_EQ(ask.message->v1().internal().sim().domain_prefix(), "acme-sim");
    EXPECT_EQ(ask.message->id, Message::kInternalId);
    Received address = m_requests->take([](const Message& m) { return m.v1().internal().has_sim_address(); });
    ASSERT_TRUE(address.message);
    EXPECT_EQ(address.message->v1().internal().sim_address().response(), "");
}

TEST_F(SimulatorLookup, AnnouncementGoesToTheDataManagerOfItsType) {
    auto inbox = std::make_shared<Inbox>();
    ActorRef snmp = spawn(scripted([inbox](ScriptedActor& actor) {
                              actor.onMessage = [inbox](const MessagePtr& m) { inbox->put(Received{m, nullptr}); };
                          }),
                          "SnmpDataManager");
    setSimulatorDataManager(3, snmp);
    const SimulatorSession session = simulatorAnnounce(3);
    Received got = inbox->take([](const Message& m) { return m.v1().internal().has_sim(); });
    ASSERT_TRUE(got.message);
    EXPECT_EQ(got.message->id, 0);
    EXPECT_EQ(got.message->v1().internal().sim().domain_prefix(), "acme-sim");
    EXPECT_FALSE(got.message->v1().internal().sim().has_service_tenant());
    simulatorAnnounce(9);
    EXPECT_EQ(m_logger->countContaining("Unhandled"), 1u);
    inbox->clear();
}

TEST_F(SimulatorLookup, AMissingTenantSuffixFailsTheRecord) {
    setKey("domain-prefix", "other");
    EXPECT_THROW(simulatorSessionMessage(), StorageException);
}

}  // namespace
