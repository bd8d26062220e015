#include <thread>

#include "ActorTestSupport.h"
#include "agentlib/actor/MessageTally.h"
#include "agentlib/actor/UnhandledThrottle.h"
#include "agentlib/core/LogChannels.h"

namespace {

std::shared_ptr<Message> v1With(const std::function<void(AgentMsg&)>& fill) {
    auto message = newMessage(7);
    fill(*message->protocol.mutable_v1());
    return message;
}

TEST(UnhandledKindTest, KindsNameVersionCaseAndInnerCase) {
    EXPECT_EQ(UnhandledThrottle::kindOf(FailureMessage("x")), "v1.internal.failure");
    EXPECT_EQ(UnhandledThrottle::kindOf(*Actor::POISON_PILL), "v1.internal.actor");
    EXPECT_EQ(UnhandledThrottle::kindOf(*v1With([](AgentMsg& m) { m.mutable_nmap(); })), "v1.nmap.none");
    EXPECT_EQ(UnhandledThrottle::kindOf(*v1With([](AgentMsg&) {})), "v1.none");
    Message v2(0);
    v2.protocol.mutable_v2()->mutable_json();
    EXPECT_EQ(UnhandledThrottle::kindOf(v2).rfind("v2.json", 0), 0u);
    EXPECT_EQ(UnhandledThrottle::kindOf(Message(0)), "none");
}

class UnhandledLogTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        UnhandledThrottle::clear();
    }
};

TEST_F(UnhandledLogTest, WithTheThrottleOnEachKindIsLoggedOnce) {
    setKey("Agent.throttle-unhandled-logs", "1");
    auto failure = std::make_shared<FailureMessage>("first");
    Actor::logUnhandled(nullptr, failure);
    Actor::logUnhandled(nullptr, std::make_shared<FailureMessage>("second"));
    Actor::logUnhandled(nullptr, v1With([](AgentMsg& m) { m.mutable_internal()->set_forward_prestart("p"); }));
    EXPECT_EQ(m_logger->countContaining("4 Unhandled message: id:-1001 v1 { internal { failure: \"first\" } } "), 1u);
    EXPECT_EQ(m_logger->countContaining("failure: \"second\""), 0u);
    // Another kind is not hidden by the first.
    EXPECT_EQ(m_logger->countContaining("forward_prestart"), 1u);
}

TEST_F(UnhandledLogTest, WithTheThrottleOffEveryMessageIsLogged) {
    setKey("Agent.throttle-unhandled-logs", "0");
    for (int i = 0; i < 3; ++i) Actor::logUnhandled(nullptr, std::make_shared<FailureMessage>("again"));
    EXPECT_EQ(m_logger->countContaining("failure: \"again\""), 3u);
}

TEST_F(UnhandledLogTest, TheRenderingIsCutAtEightyCharacters) {
    setKey("Agent.throttle-unhandled-logs", "0");
    // "v1 { internal { failure: \"" is 26 characters and "\" } } " 6 more.
    auto line = [&](size_t textLength) {
        Actor::logUnhandled(nullptr, std::make_shared<FailureMessage>(std::string(textLength, 'a')));
        return m_logger->lines().back();
    };
    const std::string prefix = "4 Unhandled message: id:-1001 ";
    EXPECT_EQ(line(47), prefix + "v1 { internal { failure: \"" + std::string(47, 'a') + "\" } } ");  // 79 characters
    const std::string eighty = "v1 { internal { failure: \"" + std::string(48, 'a') + "\" } } ";
    ASSERT_EQ(eighty.size(), 80u);
    EXPECT_EQ(line(48), prefix + eighty.substr(0, 77) + "...");
}

TEST_F(UnhandledLogTest, TheThrottleIsSafeFromManyThreads) {
    setKey("Agent.throttle-unhandled-logs", "1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) Actor::logUnhandled(nullptr, std::make_shared<FailureMessage>("race"));
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(m_logger->countContaining("failure: \"race\""), 1u);
}

class MessageTallyTest : public ActorTest {};

TEST_F(MessageTallyTest, ReportsCountsByCaseNameAndStartsAgainAfterEachReport) {
    setKey("MessageTally.enabled", "1");
    MessageTally::takeReport();
    for (int i = 0; i < 40; ++i) countMessage(std::make_shared<FailureMessage>("x"));
    for (int i = 0; i < 12; ++i) countMessage(v1With([](AgentMsg& m) { m.mutable_snmp(); }));
    auto control = newMessage(0);
    control->protocol.mutable_v2()->mutable_control();
    for (int i = 0; i < 3; ++i) countMessage(control);
    // Rejected messages without a case count under 0, which the report leaves out.
    countMessage(v1With([](AgentMsg&) {}));
    countMessage(std::make_shared<Message>(1));  // no version: not counted
    EXPECT_EQ(MessageTally::takeReport(), "{\"v1\":{\"internal\":\"40\",\"snmp\":\"12\"},\"v2\":{\"control\":\"3\"}}");
    countMessage(control);
    EXPECT_EQ(MessageTally::takeReport(), "{\"v1\":{},\"v2\":{\"control\":\"1\"}}");
}

TEST_F(MessageTallyTest, SwitchedOffNothingIsReported) {
    setKey("MessageTally.enabled", "0");
    MessageTally::refresh();
    EXPECT_FALSE(MessageTally::enabled());
    EXPECT_EQ(MessageTally::takeReport(), "");
}

TEST_F(MessageTallyTest, TheRouterCountsWhileTheTallyIsOn) {
    setKey("MessageTally.enabled", "1");
    MessageTally::refresh();
    MessageTally::takeReport();
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef actor = spawn(scripted([probe](ScriptedActor& a) {
                               a.onMessage = [probe, &a](const MessagePtr& m) {
                                   a.Actor::receive(m);
                                   probe->record("routed");
                               };
                           }),
                           "Counted");
    setKey("Agent.throttle-unhandled-logs", "1");
    for (int i = 0; i < 4; ++i) actor->tell(ActorRef(), testMessage(i));
    ASSERT_TRUE(probe->waitFor("routed", 4));
    EXPECT_EQ(MessageTally::takeReport(), "{\"v1\":{\"internal\":\"4\"},\"v2\":{}}");
    stopAndWait(actor);
    setKey("MessageTally.enabled", "0");
    MessageTally::refresh();
}

}  // namespace
