#include "ActorTestSupport.h"

namespace {

TEST(MessageTest, ConstructionSetsIdAndGateSessionAndCountsTheMessage) {
    int32_t before = Message::liveCount();
    {
        Message message(5);
        EXPECT_EQ(message.id, 5);
        ASSERT_TRUE(message.ctx.has_gate_session());
        EXPECT_EQ(message.ctx.gate_session().id(), 5);
        EXPECT_EQ(message.protocol.version_case(), agent::Protocol::VERSION_NOT_SET);
        EXPECT_FALSE(message.ackTo);
        EXPECT_TRUE(message.actors.empty());
        EXPECT_EQ(Message::liveCount(), before + 1);
        Message copy(message);
        EXPECT_EQ(Message::liveCount(), before + 2);
    }
    EXPECT_EQ(Message::liveCount(), before);
}

// Every thread counts on its own: the sum must stay exact when messages are
// built on one thread and dropped on another, and when threads end holding
// counts of either sign.
TEST(MessageTest, LiveCountStaysExactAcrossThreadsThatEnd) {
    const int32_t before = Message::liveCount();
    constexpr int kPerThread = 1000;
    std::vector<MessagePtr> built;
    for (int round = 0; round < 4; ++round) {
        std::thread builder([&] {
            for (int i = 0; i < kPerThread; ++i) built.push_back(newMessage(i));
        });
        builder.join();
    }
    EXPECT_EQ(Message::liveCount(), before + 4 * kPerThread);

    std::thread dropper([&] {
        built.resize(kPerThread);
        EXPECT_EQ(Message::liveCount(), before + kPerThread);
    });
    dropper.join();
    EXPECT_EQ(Message::liveCount(), before + kPerThread);

    std::vector<std::thread> droppers;
    for (int t = 0; t < 4; ++t) {
        std::vector<MessagePtr> share(built.begin() + t * kPerThread / 4, built.begin() + (t + 1) * kPerThread / 4);
        droppers.emplace_back([share = std::move(share)]() mutable { share.clear(); });
    }
    built.clear();
    for (std::thread& thread : droppers) thread.join();
    EXPECT_EQ(Message::liveCount(), before);
}

TEST(MessageTest, TheKindsFillTheirFixedContents) {
    SingletonMessage tick("tick");
    EXPECT_EQ(tick.id, -1001);
    EXPECT_EQ(tick.ctx.gate_session().id(), -1001);
    EXPECT_EQ(tick.v1().internal().singleton(), "tick");

    FailureMessage failure("no luck");
    EXPECT_EQ(failure.id, -1001);
    EXPECT_EQ(failure.v1().internal().failure(), "no luck");

    Actor::SystemMessage timeout(ActorSystemProtobuf_Op_RECEIVE_TIMEOUT);
    EXPECT_EQ(timeout.id, -1000);
    EXPECT_EQ(timeout.ctx.gate_session().id(), -1000);
    EXPECT_EQ(timeout.v1().internal().actor().op(), ActorSystemProtobuf_Op_RECEIVE_TIMEOUT);
    EXPECT_FALSE(timeout.v1().internal().actor().has_prefix());
    EXPECT_FALSE(timeout.v1().internal().actor().has_log_level());

    EXPECT_EQ(Message::Ack->v1().internal().singleton(), "Message::Ack");
    EXPECT_EQ(Actor::VoidIgnore->v1().internal().singleton(), "Actor::VoidIgnore");
    EXPECT_EQ(Actor::WATCH->v1().internal().actor().op(), ActorSystemProtobuf_Op_WATCH);
}

TEST(MessageTest, V1OfAV2MessageIsTheEmptyDefault) {
    Message message(0);
    message.protocol.mutable_v2()->mutable_control();
    EXPECT_EQ(&message.v1(), &AgentMsg::default_instance());
}

TEST(MessageTest, CopyMessageDeepCopiesThePayloadAndSharesTheReferences) {
    auto original = newMessage(9);
    original->protocol.mutable_v1()->mutable_internal()->set_failure("x");
    auto copy = copyMessage(*original);
    EXPECT_NE(copy.get(), original.get());
    EXPECT_EQ(copy->id, 9);
    EXPECT_EQ(copy->v1().internal().failure(), "x");
    EXPECT_NE(&copy->protocol, &original->protocol);
}

TEST(MessageTest, CopyMessageCarriesTheActorsInAListOfItsOwn) {
    auto original = newMessage(9);
    EXPECT_TRUE(copyMessage(*original)->actors.empty());
    original->actors.push_back(ActorRef());
    auto copy = copyMessage(*original);
    ASSERT_EQ(copy->actors.size(), 1u);
    copy->actors.push_back(ActorRef());
    EXPECT_EQ(original->actors.size(), 1u);
    EXPECT_EQ(copy->actors.size(), 2u);
}

// A relay's message: its own id, gate session and (empty) references, the
// source's payload itself; the source lives while it does.
TEST(MessageTest, SharePayloadReadsTheSourcesPayloadUnderItsOwnIdAndHoldsTheSource) {
    const int32_t before = Message::liveCount();
    {
        auto source = newMessage(Message::kInternalId);
        source->protocol.mutable_v1()->mutable_udp_event()->mutable_received()->set_payload(std::string(1500, 'd'));
        source->actors.push_back(ActorRef());
        std::weak_ptr<Message const> sourceAlive = source;
        MessagePtr shared = sharePayload(7, source);
        EXPECT_EQ(shared->id, 7);
        EXPECT_EQ(shared->ctx.gate_session().id(), 7);
        EXPECT_EQ(source->ctx.gate_session().id(), Message::kInternalId);
        EXPECT_EQ(&shared->protocol, &source->protocol);
        EXPECT_EQ(shared->v1().udp_event().received().payload(), std::string(1500, 'd'));
        EXPECT_FALSE(shared->ackTo);
        EXPECT_TRUE(shared->actors.empty());
        EXPECT_EQ(Message::liveCount(), before + 2);
        // A copy of it is a copy of the payload, not a second share.
        auto copy = copyMessage(*shared);
        EXPECT_NE(&copy->protocol, &source->protocol);
        EXPECT_EQ(copy->v1().udp_event().received().payload(), std::string(1500, 'd'));
        copy.reset();
        source.reset();
        EXPECT_FALSE(sourceAlive.expired());
        EXPECT_EQ(shared->v1().udp_event().received().payload().size(), 1500u);
        shared.reset();
        EXPECT_TRUE(sourceAlive.expired());
    }
    EXPECT_EQ(Message::liveCount(), before);
}

class AckTest : public ActorTest {
protected:
    // A producer that records "ack" for each acknowledgement it gets.
    ActorRef spawnAckCounter(const std::shared_ptr<Probe>& probe) {
        return spawn(scripted([probe](ScriptedActor& a) {
                         a.onMessage = [probe](const MessagePtr& m) {
                             if (m == Message::Ack) probe->record("ack");
                         };
                     }),
                     "Producer");
    }
};

TEST_F(AckTest, EachCopyAcknowledgesWhenItIsDestroyed) {
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef producer = spawnAckCounter(probe);
    {
        auto message = testMessage(1);
        message->ackTo = producer;
        auto copy = copyMessage(*message);
        message.reset();
        ASSERT_TRUE(probe->waitFor("ack", 1));
        EXPECT_EQ(probe->count("ack"), 1u);
    }
    EXPECT_TRUE(probe->waitFor("ack", 2));

    // An empty ackTo sends nothing; a dead one is dropped without a trace.
    testMessage(2).reset();
    stopAndWait(producer);
    auto late = testMessage(3);
    late->ackTo = producer;
    late.reset();
    EXPECT_EQ(probe->count("ack"), 2u);
}

// The source of a shared payload acknowledges when it goes, which is after
// the last message that reads its payload; one moved onto the shared message
// goes with that message, and the source sends none.
TEST_F(AckTest, ASharedPayloadsSourceAcknowledgesOnlyOnceNothingReadsIt) {
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef producer = spawnAckCounter(probe);
    auto source = testMessage(1);
    source->ackTo = producer;
    MessagePtr shared = sharePayload(2, source);
    source.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe->count("ack"), 0u);
    shared.reset();
    ASSERT_TRUE(probe->waitFor("ack", 1));

    MessagePtr held = testMessage(3);
    held->ackTo = producer;
    MessagePtr relayed = sharePayload(4, held);
    relayed->ackTo = held->takeAckTarget();
    held.reset();
    relayed.reset();
    ASSERT_TRUE(probe->waitFor("ack", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe->count("ack"), 2u);
    stopAndWait(producer);
}

TEST_F(AckTest, TheConsumerReleasingTheMessageAcknowledgesIt) {
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef producer = spawn(scripted([probe](ScriptedActor& a) {
                                  a.onMessage = [probe](const MessagePtr& m) {
                                      if (m == Message::Ack) probe->record("ack from " + actorNameText(Actor::sender()));
                                  };
                              }),
                              "Producer");
    ActorRef consumer = spawn(scripted([probe](ScriptedActor& a) {
                                  a.onMessage = [probe](const MessagePtr&) { probe->record("consumed"); };
                              }),
                              "Consumer");
    auto message = testMessage(1);
    message->ackTo = producer;
    consumer->tell(ActorRef(), std::move(message));
    EXPECT_TRUE(probe->waitFor("ack from Consumer"));
    EXPECT_LT(probe->indexOf("consumed"), probe->indexOf("ack from Consumer"));
    stopAndWait(consumer);
    stopAndWait(producer);
}

}  // namespace
