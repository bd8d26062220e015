// Messages built in their thread's shared run: a run goes with the last of
// its messages, a message kept for long pins only its own run, a long string
// is given back with its message, and a dispatcher thread that goes quiet
// lets go of its run.

#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "ActorTestSupport.h"
#include "agentlib/actor/MessageRun.h"

// A sanitizer's own heap, which mallinfo2 does not see; absent without one.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// Bytes the heap holds for the program now.
size_t heapInUse() {
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

std::shared_ptr<Message> runMessage(int32_t value) {
    auto message = newMessage(Message::kInternalId);
    auto* test = message->protocol.mutable_v1()->mutable_internal()->mutable_test();
    test->set_op(TestProtobuf_Op_TEST_VALUE);
    test->set_value(value);
    return message;
}

// Builds on a thread of its own, which lets go of its run as it ends.
template <class Build>
void onOwnThread(Build build) {
    std::thread thread(build);
    thread.join();
}

TEST(MessageRunTest, AThreadsMessagesShareRunsThatGoWithTheLastOfThem) {
    const int64_t before = liveMessageRuns();
    std::vector<MessagePtr> kept;
    onOwnThread([&] {
        for (int i = 0; i < 500; ++i) kept.push_back(runMessage(i));
    });
    ASSERT_NE(kept[0]->protocol.GetArena(), nullptr);
    EXPECT_EQ(kept[0]->protocol.GetArena(), kept[1]->protocol.GetArena());
    EXPECT_EQ(kept[0]->v1().internal().test().value(), 0);
    EXPECT_EQ(kept[499]->v1().internal().test().value(), 499);
    // Five hundred small messages fill several runs.
    EXPECT_GT(liveMessageRuns(), before + 1);
    kept.clear();
    EXPECT_EQ(liveMessageRuns(), before);
}

TEST(MessageRunTest, AMessageKeptForLongPinsOnlyItsOwnRun) {
    const int64_t before = liveMessageRuns();
    MessagePtr longLived;
    onOwnThread([&] {
        longLived = runMessage(1);
        for (int i = 0; i < 5000; ++i) runMessage(i);
    });
    EXPECT_EQ(liveMessageRuns(), before + 1);
    EXPECT_EQ(longLived->v1().internal().test().value(), 1);
    longLived.reset();
    EXPECT_EQ(liveMessageRuns(), before);
}

TEST(MessageRunTest, ACopyIsBuiltInTheCopyingThreadsRun) {
    MessagePtr original = runMessage(7);
    MessagePtr copy;
    onOwnThread([&] { copy = copyMessage(*original); });
    ASSERT_NE(copy->protocol.GetArena(), nullptr);
    EXPECT_NE(copy->protocol.GetArena(), original->protocol.GetArena());
    EXPECT_EQ(copy->v1().internal().test().value(), 7);
    original.reset();
    EXPECT_EQ(copy->v1().internal().test().value(), 7);
}

// The runs of `messages` in the order they were built, each once.
std::vector<const google::protobuf::Arena*> runsOf(const std::vector<MessagePtr>& messages) {
    std::vector<const google::protobuf::Arena*> runs;
    for (const MessagePtr& message : messages) {
        const google::protobuf::Arena* arena = message->protocol.GetArena();
        if (runs.empty() || runs.back() != arena) runs.push_back(arena);
    }
    return runs;
}

// A message whose payload takes `extraBytes` more of its run.
std::shared_ptr<Message> largeRunMessage(int32_t value, size_t extraBytes) {
    auto message = runMessage(value);
    google::protobuf::Arena::CreateArray<char>(message->protocol.GetArena(), extraBytes);
    return message;
}

// Every run but the last is one block, and no run took a second one.
void expectOneBlockEach(const std::vector<const google::protobuf::Arena*>& runs) {
    ASSERT_GT(runs.size(), 2u);
    const uint64_t oneBlock = runs.front()->SpaceAllocated();
    for (const google::protobuf::Arena* run : runs) EXPECT_EQ(run->SpaceAllocated(), oneBlock);
}

TEST(MessageRunTest, SmallMessagesFillTheirRunsBlock) {
    std::vector<MessagePtr> kept;
    onOwnThread([&] {
        for (int i = 0; i < 300; ++i) kept.push_back(runMessage(i));
    });
    const auto runs = runsOf(kept);
    expectOneBlockEach(runs);
    // Less than a kilobyte of a full run's block is left unused.
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
        EXPECT_GT(runs[i]->SpaceUsed() + 1024, runs[i]->SpaceAllocated()) << "run " << i;
    }
}

// A thread that builds larger messages among small ones leaves room for them
// at the end of each run, so that none needs a second block.
TEST(MessageRunTest, ARunKeepsRoomForTheLargestMessageItsThreadBuilt) {
    std::vector<MessagePtr> kept;
    onOwnThread([&] {
        kept.push_back(largeRunMessage(0, 1500));
        for (int i = 1; i < 400; ++i) kept.push_back(i % 10 == 0 ? largeRunMessage(i, 1500) : runMessage(i));
    });
    expectOneBlockEach(runsOf(kept));
    EXPECT_EQ(kept[399]->v1().internal().test().value(), 399);
}

// The run outlives the message through its neighbour; the buffer of the long
// text must not.
TEST(MessageRunTest, ALongStringsBufferGoesWithItsMessageNotWithItsRun) {
    constexpr size_t kTextBytes = 4 << 20;
    MessagePtr neighbour;
    MessagePtr large;
    onOwnThread([&] {
        neighbour = runMessage(1);
        auto message = newMessage(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_internal()->set_failure(std::string(kTextBytes, 'x'));
        large = std::move(message);
    });
    ASSERT_EQ(large->protocol.GetArena(), neighbour->protocol.GetArena());
    const int64_t runs = liveMessageRuns();
    const auto withText = static_cast<int64_t>(heapInUse());
    large.reset();
    EXPECT_EQ(liveMessageRuns(), runs);
    // The first look through a payload's fields builds the reflection's own
    // tables on the heap.
    EXPECT_GE(withText - static_cast<int64_t>(heapInUse()), static_cast<int64_t>(kTextBytes) * 3 / 4);
}

class MessageRunDispatcherTest : public ActorTest {};

// The actor's thread builds one message in its run and parks; dropping that
// message must then take the run with it.
TEST_F(MessageRunDispatcherTest, ADispatcherThreadLetsGoOfItsRunWhenItGoesQuiet) {
    startSystem();
    Probe probe;
    std::mutex lock;
    MessagePtr built;
    DispatcherPtr dispatcher = makeDispatcher(1, "runs");
    ActorRef builder = Actor::detachedActorOf(
        scripted([&](ScriptedActor& a) {
            a.onMessage = [&lock, &built, &probe](const MessagePtr&) {
                auto message = runMessage(3);
                {
                    std::lock_guard<std::mutex> guard(lock);
                    built = message;
                }
                probe.record("built");
            };
        }),
        "Builder", dispatcher);
    builder->tell(nullptr, runMessage(0));
    ASSERT_TRUE(probe.waitFor("built"));
    const int64_t before = liveMessageRuns();
    {
        std::lock_guard<std::mutex> guard(lock);
        built.reset();
    }
    EXPECT_TRUE(eventually([before] { return liveMessageRuns() < before; }));
    stopAndWait(builder);
}

} // namespace
