// Gate messages the cloud should never send: the agent says so and keeps the
// link, rather than ending and being made again in a loop the cloud drives.

#include "cloud/AgentTestSupport.h"

#include <cstdint>
#include <limits>

namespace {

bool isPurge(const Message& m) { return isWebSocketControl(m, WebSocketControl::PURGE); }

TEST_F(AgentTest, OutOfOrderCloudSequencesAreIgnoredAndTheLinkStays) {
    startAgent();
    connected();
    associate(0, -1);
    drain();
    auto sequence = [this](int64_t s, int64_t r) {
        cloudGate([=](GateMsg& g) {
            g.mutable_cloud_sequence()->set_sequence(s);
            g.mutable_cloud_sequence()->set_received(r);
        });
    };
    sequence(5, 0);
    ASSERT_TRUE(m_ws->take(isPurge).message);
    struct Case {
        int64_t sequence;
        int64_t received;
        const char* what;
    };
    const Case cases[] = {
        {4, 0, "the cloud's own sequence going backwards"},
        {6, 1000000, "frames acknowledged that were never sent"},
    };
    for (const Case& c : cases) {
        sequence(c.sequence, c.received);
        drain();
        EXPECT_EQ(linkCount(isPurge), 0u) << c.what;
        EXPECT_FALSE(agentEndedNow()) << c.what;
    }
    EXPECT_EQ(m_logger->countContaining("Ignoring out-of-order CloudSequence"), 2u);
    // The next sound one takes effect.
    sequence(6, 0);
    EXPECT_TRUE(m_ws->take(isPurge).message);
    EXPECT_FALSE(agentEndedNow());
}

TEST_F(AgentTest, TryLaterBeyondWhatATimerTakesWaitsTheLongestAndKeepsTheAgent) {
    startAgent();
    connected();
    cloudGate([](GateMsg& g) { g.mutable_try_later()->set_delayinmillis(std::numeric_limits<int64_t>::max()); });
    drain();
    EXPECT_TRUE(m_logger->waitForLine("is out of range; waiting 2147483647ms"));
    EXPECT_FALSE(agentEndedNow());
}

}  // namespace
