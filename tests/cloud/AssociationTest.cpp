// The association record: its text, the running total of kept bytes, purge
// and look-up by sequence.

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "agentlib/cloud/Association.h"

namespace {

SentBatch batch(int64_t sequence, size_t bytes) {
    SentBatch made;
    made.sequence = sequence;
    made.frame.assign(bytes, 'x');
    return made;
}

std::vector<int64_t> purged(Association& association, int64_t upTo) {
    std::vector<int64_t> dropped;
    association.purge(upTo, [&](SentBatch& b) { dropped.push_back(b.sequence); });
    return dropped;
}

} // namespace

TEST(AssociationTest, FreshRecordText) {
    Association association;
    EXPECT_EQ(association.toString(),
              "Association(id=0,curr=0,recdPremise=-1,recdCloud=-1,lag=1,unackBytes=0,maxUnackBytes=0)");
}

TEST(AssociationTest, ThreeFramesAndAConfirmation) {
    Association association;
    for (int i = 0; i < 3; ++i) association.append(batch(association.nextSequence(), 10));
    association.m_receivedCloudToPremise = 4;
    association.m_receivedPremiseToCloud = 1;
    EXPECT_EQ(purged(association, 1), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(association.batchCount(), 1u);
    EXPECT_EQ(association.toString(),
              "Association(id=0,curr=3,recdPremise=1,recdCloud=4,lag=2,unackBytes=10,maxUnackBytes=30)");
}

TEST(AssociationTest, PurgeStopsAtTheFirstLaterSequence) {
    struct Case {
        int64_t upTo;
        std::vector<int64_t> dropped;
        uint64_t left;
    };
    const std::vector<Case> cases = {
        {5, {3, 4}, 2},
        {2, {}, 4},
        {7, {3, 4, 6, 7}, 0},
        {std::numeric_limits<int64_t>::max(), {3, 4, 6, 7}, 0},
    };
    for (const Case& c : cases) {
        Association association;
        for (int64_t s : {3, 4, 6, 7}) association.append(batch(s, 100));
        EXPECT_EQ(purged(association, c.upTo), c.dropped) << c.upTo;
        EXPECT_EQ(association.batchCount(), c.left) << c.upTo;
        EXPECT_EQ(association.unackBytes(), c.left * 100) << c.upTo;
        EXPECT_EQ(association.maxUnackBytes(), 400u) << "never goes down";
    }
}

// The link writes a new frame by its number: the batch found is that one
// (sizes tell them apart), whatever else is kept; a purged number finds none.
TEST(AssociationTest, ForBatchFindsOnlyTheNumberedOne) {
    Association association;
    for (int64_t s : {3, 4, 6, 7}) association.append(batch(s, static_cast<size_t>(s)));
    const std::vector<std::pair<int64_t, std::vector<size_t>>> cases = {
        {3, {3}}, {6, {6}}, {7, {7}}, {5, {}}, {8, {}},
    };
    for (const auto& [sequence, sizes] : cases) {
        std::vector<size_t> found;
        association.forBatch(sequence, [&](SentBatch& b) { found.push_back(b.frame.size()); });
        EXPECT_EQ(found, sizes) << sequence;
    }
    purged(association, 4);
    std::vector<size_t> found;
    association.forBatch(3, [&](SentBatch& b) { found.push_back(b.frame.size()); });
    EXPECT_TRUE(found.empty());
}

TEST(AssociationTest, NewAssociationResetsNumbersAndKeepsBatches) {
    Association association;
    association.append(batch(association.nextSequence(), 7));
    EXPECT_TRUE(association.takeLimitWarning());
    EXPECT_FALSE(association.takeLimitWarning());
    association.newAssociation(42);
    EXPECT_TRUE(association.takeLimitWarning()) << "once per association";
    EXPECT_EQ(association.m_currSequence.load(), 0);
    EXPECT_EQ(association.batchCount(), 1u) << "the WebSocket actor drops them";
    EXPECT_EQ(association.toString(),
              "Association(id=42,curr=0,recdPremise=-1,recdCloud=-1,lag=1,unackBytes=7,maxUnackBytes=0)");
}

// One byte bound for what waits for the cloud: held replies and kept frames
// count together; acknowledgements kept back come out only below the bound.
TEST(AssociationTest, HeldRepliesAndKeptFramesShareOneBound) {
    Association association;
    association.append(batch(association.nextSequence(), 600));
    EXPECT_FALSE(association.full()) << "no bound before a link read it";
    association.setWaitBound(1000);
    EXPECT_FALSE(association.full());
    association.setHeldBytes(399);
    EXPECT_EQ(association.waitingBytes(), 999u);
    EXPECT_FALSE(association.full());
    association.setHeldBytes(400);
    EXPECT_TRUE(association.full()) << "held replies and frames reach the bound together";

    // Two producers wait; nothing is released while the link is full.
    std::vector<ActorRef> targets(2, ActorRef(nullptr));
    association.deferAcks(targets);
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(association.deferredAckCount(), 0u) << "empty references are nobody to wait for";
    EXPECT_TRUE(association.takeDeferredAcks().empty());

    association.append(batch(association.nextSequence(), 300));
    EXPECT_EQ(association.waitingBytes(), 1300u);
    EXPECT_TRUE(association.full());
    EXPECT_EQ(purged(association, 0), (std::vector<int64_t>{0}));
    EXPECT_EQ(association.waitingBytes(), 700u);
    EXPECT_FALSE(association.full()) << "the confirmation made room";

    // The room mark is taken once.
    association.markWaitingForRoom();
    EXPECT_TRUE(association.takeWaitingForRoom());
    EXPECT_FALSE(association.takeWaitingForRoom());
}
