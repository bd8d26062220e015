// The cloud link in simulated mode against the test cloud on loopback: the
// identity headers come from a stand-in simulator (its WebSocket data
// manager and web actor), not from the machine's interfaces, and the
// simulator's routed networks and password user names go along.

#include <gtest/gtest.h>

#include <string>

#include "agentlib/cloud/Simulator.h"
#include "cloud/CloudLinkTestSupport.h"

namespace {

class SimulatedIdentityTest : public CloudLinkTest {
protected:
    void SetUp() override {
        CloudLinkTest::SetUp();
        setKey("com.kesto.agent.behavior", "simulated");
        setKey("domain-prefix", "acme");
        setKey("com.kesto.simulator.tenantInfo.acme.suffix", "acme-sim");
        m_asked = std::make_shared<Inbox>();
    }
    void TearDown() override {
        simulatorDataManagersClear();
        m_web.reset();
        m_manager.reset();
        m_asked->clear();
        CloudLinkTest::TearDown();
    }

    // The simulator: its web actor answers every address request with
    // `answer`; its WebSocket data manager hands out the web actor.
    void startSimulator(const std::string& answer) {
        m_web = spawn(scripted([answer, asked = m_asked](ScriptedActor& actor) {
                          actor.onMessage = [answer, asked](const MessagePtr& message) {
                              asked->put(Received{message, Actor::sender()});
                              auto reply = newMessage(Message::kInternalId);
                              reply->protocol.mutable_v1()->mutable_internal()->mutable_sim_address()->set_response(
                                  answer);
                              Actor::tell(Actor::sender(), reply);
                          };
                      }),
                      "WebActor");
        m_manager = spawn(scripted([web = m_web, asked = m_asked](ScriptedActor& actor) {
                              actor.onMessage = [web, asked](const MessagePtr& message) {
                                  asked->put(Received{message, Actor::sender()});
                                  auto reply = newMessage(Message::kInternalId);
                                  reply->actors.push_back(web);
                                  Actor::tell(Actor::sender(), reply);
                              };
                          }),
                          "WebSocketDataManager");
        setSimulatorDataManager(6, m_manager);
    }

    std::shared_ptr<Inbox> m_asked;
    ActorRef m_web;
    ActorRef m_manager;
};

TEST_F(SimulatedIdentityTest, TheSimulatorsInterfaceAndTextsAreTheIdentity) {
    startSimulator(" 10.99.0.7/22 \n10.99.0.0/16,192.168.5.0/24\nadmin,operator\n");
    cloudsim::CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    const cloudsim::ConnectionRecord record = sim.connection(0);
    EXPECT_TRUE(record.tokenValid) << record.tokenProblem;
    EXPECT_EQ(record.path, "/agents/" + kAgentId + "/api");
    EXPECT_EQ(record.header("Kesto-IPv4-Address"), "10.99.0.7");
    EXPECT_EQ(record.header("Kesto-IPv4-Subnet"), "22");
    EXPECT_EQ(record.header("Kesto-MAC-Address"), "");
    EXPECT_EQ(record.header("Kesto-Routed-Networks"), "10.99.0.0/16,192.168.5.0/24");
    EXPECT_EQ(record.header("Kesto-Password-Usernames"), "admin,operator");
    EXPECT_EQ(record.header("Kesto-Agent-Interfaces"), "KestoDefault");
    // The simulator was asked for the tenant's suffix.
    Received ask = m_asked->take([](const Message& m) { return m.v1().internal().has_sim(); });
    ASSERT_TRUE(ask.message);
    EXPECT_EQ(ask.message->v1().internal().sim().domain_prefix(), "acme-sim");
}

TEST_F(SimulatedIdentityTest, EmptyTextsSendNoHeader) {
    startSimulator("10.99.0.8/24");
    cloudsim::CloudSim sim;
    sim.setSecret(kCloudSecret);
    connect(sim);
    const cloudsim::ConnectionRecord record = sim.connection(0);
    EXPECT_EQ(record.header("Kesto-IPv4-Address"), "10.99.0.8");
    EXPECT_EQ(record.header("Kesto-IPv4-Subnet"), "24");
    EXPECT_FALSE(record.hasHeader("Kesto-Routed-Networks"));
    EXPECT_FALSE(record.hasHeader("Kesto-Password-Usernames"));
}

// Without a simulator the link never presents the machine's own interface:
// it says the simulator is missing and tries again on its timer, free to be
// stopped meanwhile.
TEST_F(SimulatedIdentityTest, WithoutASimulatorTheLinkWaitsAndStopsAtOnce) {
    cloudsim::CloudSim sim;
    sim.setSecret(kCloudSecret);
    StandInOptions options;
    options.url = sim.baseUrl();
    startAgent(options);
    ASSERT_TRUE(m_logger->waitForLine("Failed to get the simulator's address. Is it running?")) << lastLines();
    stopAndWait(m_agent);
    EXPECT_EQ(sim.connectionCount(), 0u);
}

}  // namespace
