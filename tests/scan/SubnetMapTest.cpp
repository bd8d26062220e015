// The subnet map: order, responsibility and its overrides, subscribers and
// their end, the dump, and subnets it must refuse without ending.

#include <gtest/gtest.h>

#include "agentlib/scan/SubnetMap.h"
#include "scan/FakePingerSupport.h"

namespace {

bool isTable(const Message& m) { return m.v1().internal().has_subnet_message(); }

class SubnetMapTest : public ScanActorTest {
protected:
    void SetUp() override {
        ScanActorTest::SetUp();
        setKey("SubnetMap.debug", "1");
        startSystem();
        m_map = keep(spawn(SubnetMap::props(), "SubnetMap"));
        m_agentA = keep(spawn(scripted([](ScriptedActor&) {}), "MainAgent_a"));
        m_agentB = keep(spawn(scripted([](ScriptedActor&) {}), "MainAgent_b"));
        m_listener = inbox("UdpListener", m_tables);
    }
    void TearDown() override {
        for (ActorRef* ref : {&m_map, &m_agentA, &m_agentB, &m_listener}) ref->reset();
        ScanActorTest::TearDown();
    }

    void subscribe(const ActorRef& who) {
        auto message = newMessage(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_internal()->mutable_subnet_message()->set_op(SubnetMessage::SUBSCRIBE);
        m_map->tell(who, message);
    }

    void scanned(const ActorRef& agent, const std::string& subnet, int mask) {
        auto message = newMessage(5);
        *message->protocol.mutable_v1()->mutable_nmap()->mutable_scan()->mutable_subnet() = inetAddr(subnet, mask);
        if (agent) message->actors.push_back(agent);
        m_map->tell(ActorRef(), message);
    }

    // "subnet/mask@agent" per entry, in table order.
    static std::vector<std::string> entriesOf(const Message& table) {
        std::vector<std::string> entries;
        const SubnetMessage& subnets = table.v1().internal().subnet_message();
        EXPECT_EQ(static_cast<size_t>(subnets.subnet_size()), table.actors.size());
        for (int i = 0; i < subnets.subnet_size() && static_cast<size_t>(i) < table.actors.size(); ++i) {
            EXPECT_FALSE(subnets.subnet(i).has_hostname());
            EXPECT_FALSE(subnets.subnet(i).has_port());
            entries.push_back(toString(subnets.subnet(i)) + "@" + actorNameText(table.actors[i]));
        }
        return entries;
    }

    std::vector<std::string> nextTable() {
        Received table = m_tables->take(isTable);
        EXPECT_TRUE(table.message);
        EXPECT_EQ(table.sender, m_map);
        return table.message ? entriesOf(*table.message) : std::vector<std::string>{};
    }

    std::shared_ptr<Inbox> m_tables = std::make_shared<Inbox>();
    ActorRef m_map;
    ActorRef m_agentA;
    ActorRef m_agentB;
    ActorRef m_listener;
};

TEST_F(SubnetMapTest, SubscribersGetTheWholeTableMostSpecificFirst) {
    subscribe(m_listener);
    EXPECT_TRUE(nextTable().empty());

    scanned(m_agentA, "10.1.0.0", 16);
    EXPECT_EQ(nextTable(), (std::vector<std::string>{"10.1.0.0/16@MainAgent_a"}));
    ASSERT_TRUE(m_logger->waitForLine("Adding agent(MainAgent_a) for subnet(10.1.0.0/16)"));

    scanned(m_agentB, "10.1.2.0", 24);
    EXPECT_EQ(nextTable(), (std::vector<std::string>{"10.1.2.0/24@MainAgent_b", "10.1.0.0/16@MainAgent_a"}));
    scanned(m_agentA, "10.2.0.0", 16);
    EXPECT_EQ(nextTable(), (std::vector<std::string>{"10.1.2.0/24@MainAgent_b", "10.2.0.0/16@MainAgent_a",
                                                     "10.1.0.0/16@MainAgent_a"}));

    // Another piece of a subnet the same agent holds: nothing changes.
    scanned(m_agentA, "10.1.5.0", 16);
    // Another agent's scan of the same network overrides.
    scanned(m_agentB, "10.1.7.0", 16);
    EXPECT_EQ(nextTable(), (std::vector<std::string>{"10.1.2.0/24@MainAgent_b", "10.2.0.0/16@MainAgent_a",
                                                     "10.1.7.0/16@MainAgent_b"}));
    EXPECT_EQ(m_logger->countContaining(
                  "Found existing agent(MainAgent_a) for subnet(10.1.7.0/16). Overriding agent responsible."),
              1u);
    EXPECT_EQ(m_logger->countContaining("for subnet(10.1.5.0/16)"), 0u);
}

TEST_F(SubnetMapTest, RefusedSubnetsLeaveTheMapRunning) {
    subscribe(m_listener);
    nextTable();
    scanned(m_agentA, "10.0.0.0", 40);  // an original mask above 32
    auto shortAddress = newMessage(5);
    shortAddress->protocol.mutable_v1()->mutable_nmap()->mutable_scan()->mutable_subnet()->set_addr("\x0a");
    shortAddress->actors.push_back(m_agentA);
    m_map->tell(ActorRef(), shortAddress);
    scanned(nullptr, "10.3.0.0", 16);  // no agent attached
    subscribe(ActorRef());             // no subscriber
    scanned(m_agentA, "10.4.0.0", 16);
    EXPECT_EQ(nextTable(), (std::vector<std::string>{"10.4.0.0/16@MainAgent_a"}));
    EXPECT_EQ(m_tables->count(isTable), 0u);
}

TEST_F(SubnetMapTest, TwiceSubscribedGetsTwoAndEndedSubscribersAreForgotten) {
    auto other = std::make_shared<Inbox>();
    ActorRef second = spawn(scripted([other](ScriptedActor& a) {
                                a.onMessage = [other](const MessagePtr& m) { other->put(Received{m, nullptr}); };
                            }),
                            "SecondListener");
    m_inboxes.push_back(other);
    subscribe(m_listener);
    subscribe(m_listener);
    subscribe(second);
    nextTable();
    nextTable();
    ASSERT_TRUE(other->take(isTable).message);

    stopAndWait(second);
    second.reset();
    ASSERT_TRUE(m_logger->waitForLine("subscriber terminated, remove from subnetMap SecondListener"));
    scanned(m_agentA, "10.1.0.0", 16);
    nextTable();
    nextTable();
    // Still alive and serving after its subscriber ended.
    scanned(m_agentB, "10.9.0.0", 16);
    EXPECT_EQ(nextTable().size(), 2u);
    EXPECT_EQ(other->count(isTable), 0u);
}

TEST_F(SubnetMapTest, DumpListsTheTableInOrder) {
    stopAndWait(m_map);
    setKey("SubnetMap.log-mappings", "1");
    m_map = keep(spawn(SubnetMap::props(), "SubnetMap2"));
    scanned(m_agentA, "10.1.0.0", 16);
    scanned(m_agentB, "10.1.2.0", 24);
    ASSERT_TRUE(m_logger->waitForLine(
        "---- Subnet Map Status --\nSubnet 10.1.2.0/24 belongs to MainAgent_b\nSubnet 10.1.0.0/16 belongs to "
        "MainAgent_a\n"));
}

}  // namespace
