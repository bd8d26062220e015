// Exactly-once delivery towards the cloud across broken connections: the
// association keeps what the cloud has not confirmed, and a resumed
// association sends it again, byte for byte and in order, before anything new.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cloud/CloudLinkTestSupport.h"
#include "cloudsim/lib/CloudLinkFrames.h"

using cloudsim::CloudLinkLedger;
using cloudsim::CloudSim;

namespace {

std::vector<int> upTo(int count) {
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i) numbers.push_back(i);
    return numbers;
}

class CloudLinkReplayTest : public CloudLinkTest {
protected:
    void SetUp() override {
        CloudLinkTest::SetUp();
        m_association->newAssociation(77);
    }

    StandInOptions resuming(const CloudSim& sim) {
        StandInOptions options;
        options.url = sim.baseUrl();
        options.reconnect = true;
        return options;
    }

    bool waitForNumbers(CloudSim& sim, int count) {
        return sim.waitForLedger([count](const CloudLinkLedger& ledger) {
            return numbersIn(ledger.accepted).size() >= static_cast<size_t>(count);
        }, std::chrono::seconds(60));
    }
};

} // namespace

TEST_F(CloudLinkReplayTest, UnconfirmedFramesComeAgainByteForByteBeforeNewOnes) {
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    sim.setAssociateOnConnect(true);
    startAgent(resuming(sim));
    for (int i = 0; i < 10; ++i) reply(numbered(i));
    ASSERT_TRUE(waitForNumbers(sim, 10));

    // Frames the cloud reads but never confirms count as lost when it drops.
    sim.setCloudAcks(false);
    for (int i = 10; i < 20; ++i) reply(numbered(i));
    ASSERT_TRUE(waitForNumbers(sim, 20));
    const CloudLinkLedger before = sim.ledger();
    sim.setCloudAcks(true);
    ASSERT_TRUE(sim.dropConnection(0));
    for (int i = 20; i < 25; ++i) reply(numbered(i));

    ASSERT_TRUE(waitForNumbers(sim, 25)) << lastLines();
    const CloudLinkLedger after = sim.ledger();
    EXPECT_EQ(numbersIn(after.accepted), upTo(25));
    EXPECT_EQ(after.gaps, 0u);
    EXPECT_EQ(after.changedReplays, 0u);
    EXPECT_EQ(after.duplicates, before.accepted.size() - static_cast<size_t>(before.lastConfirmed + 1))
        << "every unconfirmed frame came again";
    const cloudsim::ConnectionRecord second = sim.connection(1);
    EXPECT_EQ(second.header("Kesto-Association").rfind("77 ", 0), 0u) << "the same association, resumed";
    ASSERT_FALSE(second.cloudFrames.empty());
    EXPECT_EQ(second.cloudFrames.front().sequence, before.lastConfirmed + 1) << "replay first";
}

// The cloud cuts the connection 100 times at random points (while frames go
// either way, some of its own frames cut half-way); every reply reaches it
// once, in order.
TEST_F(CloudLinkReplayTest, HundredDropsLoseAndDuplicateNothing) {
    CloudSim sim;
    sim.setSecret(kCloudSecret);
    sim.setAssociateOnConnect(true);
    sim.setGreeting({});
    startAgent(resuming(sim));
    std::mt19937 random(20261214);
    int sent = 0;
    for (int drop = 0; drop < 100; ++drop) {
        SCOPED_TRACE(drop);
        const size_t index = static_cast<size_t>(drop);
        ASSERT_TRUE(sim.waitFor([index](const auto& records) {
            return records.size() > index && records.back().upgraded;
        }, std::chrono::seconds(60)));
        const size_t live = sim.connectionCount() - 1;
        const int burst = static_cast<int>(random() % 12);
        for (int i = 0; i < burst; ++i) reply(numbered(sent++));
        // Cut at once (the batch not yet written, or half-way) or after
        // the cloud got the burst's frame.
        const int framesFirst = burst > 0 ? static_cast<int>(random() % 2) : 0;
        const size_t seen = sim.connection(live).cloudFrames.size();
        sim.waitFor([&](const auto& records) {
            return records[live].closed || records[live].cloudFrames.size() >= seen + static_cast<size_t>(framesFirst);
        }, std::chrono::seconds(5));
        if (random() % 3 == 0) {
            // Half of a frame of its own: the receiver is cut mid-frame.
            const std::string frame = std::string("\x82\x7e\x01\x00", 4) + std::string(128, 'h');
            sim.sendRaw(live, frame);
        }
        sim.dropConnection(live);
    }
    for (int i = 0; i < 5; ++i) reply(numbered(sent++));
    ASSERT_TRUE(waitForNumbers(sim, sent));
    const CloudLinkLedger ledger = sim.ledger();
    EXPECT_EQ(numbersIn(ledger.accepted), upTo(sent));
    EXPECT_EQ(ledger.gaps, 0u);
    EXPECT_EQ(ledger.changedReplays, 0u);
}
