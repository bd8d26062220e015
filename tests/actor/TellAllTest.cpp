// Telling a batch of messages in one splice: each arrives as its own message,
// in order, from the sender given, with no message of a racing teller between
// two of a batch; nothing lost, nothing left behind when the cell is dead.

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ActorTestSupport.h"

namespace {

// value = teller << 20 | batch << 10 | index (index < 1024, batch < 1024).
constexpr int kTellerShift = 20;
constexpr int kBatchShift = 10;
constexpr int kFieldMask = (1 << kBatchShift) - 1;

struct TellAllCase {
    const char* name;
    int batchTellers;  // threads that tell whole batches
    int singleTellers; // threads that tell one message at a time meanwhile
    int batches;       // per batch teller
    int batchSize;
    int32_t poolThreads; // the receiver's dispatcher cap
    bool moved = false;  // the batch given up (an rvalue range), else copied
    bool gathered = false; // built in an ActorCell::MessageBatch and given up
};

class TellAllTest : public ActorTest, public ::testing::WithParamInterface<TellAllCase> {};

// The receiver checks that each batch teller's messages come in the order
// told, that a batch's messages are consecutive, and that every message of a
// batch carries the batch teller as sender.
TEST_P(TellAllTest, EveryMessageArrivesAloneInOrderAndEachBatchTogether) {
    const TellAllCase& c = GetParam();
    startSystem();
    struct Tally {
        std::mutex lock;
        std::condition_variable changed;
        int received = 0;
        int outOfOrder = 0;
        int split = 0;
        int wrongSender = 0;
        std::vector<int> next; // per batch teller: the next value expected
        int previous = -1;     // value of the previous batch message, or -1 after a single one
    };
    auto tally = std::make_shared<Tally>();
    tally->next.assign(static_cast<size_t>(c.batchTellers), 0);
    DispatcherPtr dispatcher = makeDispatcher(c.poolThreads, "tellall");
    std::vector<ActorRef> senders;
    for (int t = 0; t < c.batchTellers; ++t) {
        senders.push_back(spawn(scripted([](ScriptedActor&) {}), "Teller" + std::to_string(t)));
    }
    auto rawSenders = std::make_shared<std::vector<const ActorCell*>>();
    for (const ActorRef& s : senders) rawSenders->push_back(s.get());
    ActorRef receiver = Actor::detachedActorOf(
        scripted([tally, rawSenders, c](ScriptedActor& a) {
            a.onMessage = [tally, rawSenders, c](const MessagePtr& m) {
                const int value = testValue(m);
                std::lock_guard<std::mutex> guard(tally->lock);
                ++tally->received;
                tally->changed.notify_all();
                if (value < 0) {
                    // A racing single tell, from nobody: never inside a batch.
                    if (tally->previous >= 0 && (tally->previous & kFieldMask) != c.batchSize - 1) ++tally->split;
                    tally->previous = -1;
                    if (Actor::sender()) ++tally->wrongSender;
                    return;
                }
                const int teller = value >> kTellerShift;
                const int index = value & kFieldMask;
                if (index > 0 && tally->previous != value - 1) ++tally->split;
                if (index == 0 && tally->previous >= 0 && (tally->previous & kFieldMask) != c.batchSize - 1) {
                    ++tally->split;
                }
                tally->previous = value;
                int& expected = tally->next[static_cast<size_t>(teller)];
                const int sequence = value & ((1 << kTellerShift) - 1);
                if (sequence != expected) ++tally->outOfOrder;
                expected = index + 1 == c.batchSize ? (((sequence >> kBatchShift) + 1) << kBatchShift) : sequence + 1;
                if (Actor::sender().get() != (*rawSenders)[static_cast<size_t>(teller)]) ++tally->wrongSender;
            };
        }),
        "Receiver", dispatcher);

    std::atomic<bool> batchesDone{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.batchTellers; ++t) {
        threads.emplace_back([&, t] {
            for (int b = 0; b < c.batches; ++b) {
                if (c.gathered) {
                    ActorCell::MessageBatch gathered(static_cast<size_t>(c.batchSize));
                    for (int i = 0; i < c.batchSize; ++i) {
                        gathered.push_back(testMessage(t << kTellerShift | b << kBatchShift | i));
                    }
                    receiver->tellAll(senders[static_cast<size_t>(t)], std::move(gathered));
                    continue;
                }
                std::deque<MessagePtr> batch;
                for (int i = 0; i < c.batchSize; ++i) {
                    batch.push_back(testMessage(t << kTellerShift | b << kBatchShift | i));
                }
                if (c.moved) {
                    receiver->tellAll(senders[static_cast<size_t>(t)], std::move(batch));
                } else {
                    receiver->tellAll(senders[static_cast<size_t>(t)], batch);
                }
            }
        });
    }
    std::atomic<int> singles{0};
    for (int t = 0; t < c.singleTellers; ++t) {
        threads.emplace_back([&] {
            while (!batchesDone.load()) {
                receiver->tell(ActorRef(), testMessage(-1));
                singles.fetch_add(1);
                std::this_thread::yield();
            }
        });
    }
    for (int t = 0; t < c.batchTellers; ++t) threads[static_cast<size_t>(t)].join();
    batchesDone = true;
    for (size_t t = static_cast<size_t>(c.batchTellers); t < threads.size(); ++t) threads[t].join();

    const int expected = c.batchTellers * c.batches * c.batchSize + singles.load();
    {
        std::unique_lock<std::mutex> lock(tally->lock);
        ASSERT_TRUE(tally->changed.wait_for(lock, kHangGuard, [&] { return tally->received == expected; }));
        EXPECT_EQ(tally->outOfOrder, 0);
        EXPECT_EQ(tally->split, 0);
        EXPECT_EQ(tally->wrongSender, 0);
    }
    stopAndWait(receiver);
    for (const ActorRef& s : senders) stopAndWait(s);
    EXPECT_EQ(tally->received, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TellAllTest,
                         ::testing::Values(TellAllCase{"OneTellerLargeBatches", 1, 0, 20, 1000, 1},
                                           TellAllCase{"BatchesOfOne", 1, 0, 500, 1, -1},
                                           TellAllCase{"FourBatchTellersOneThread", 4, 0, 50, 100, 1},
                                           TellAllCase{"BatchesAmongSingleTellsPool", 4, 4, 50, 100, -1},
                                           TellAllCase{"EightBatchTellersSmallBatchesPool", 8, 0, 300, 7, -1},
                                           TellAllCase{"MovedLargeBatches", 1, 0, 20, 1000, 1, true},
                                           TellAllCase{"MovedBatchesOfOne", 1, 0, 500, 1, -1, true},
                                           TellAllCase{"MovedBatchesAmongSingleTellsPool", 4, 4, 50, 100, -1, true},
                                           TellAllCase{"MovedSmallBatchesPool", 8, 0, 300, 2, -1, true},
                                           TellAllCase{"GatheredLargeBatches", 1, 0, 20, 1000, 1, false, true},
                                           TellAllCase{"GatheredBatchesOfOne", 1, 0, 500, 1, -1, false, true},
                                           TellAllCase{"GatheredBatchesAmongSingleTellsPool", 4, 4, 50, 100, -1, false,
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

class TellAllEdgeTest : public ActorTest {
protected:
    // Counts the messages it handles.
    ActorRef countingReceiver(const std::shared_ptr<std::atomic<int>>& handled) {
        return spawn(scripted([handled](ScriptedActor& a) {
                         a.onMessage = [handled](const MessagePtr&) { handled->fetch_add(1); };
                     }),
                     "Receiver");
    }
};

// An empty batch tells nothing; a batch for a cell that ran dry wakes it.
TEST_F(TellAllEdgeTest, AnEmptyBatchIsNothingAndTheNextBatchWakesTheCell) {
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef receiver = spawn(scripted([probe](ScriptedActor& a) {
                                  a.onMessage = [probe](const MessagePtr& m) {
                                      probe->record(std::to_string(testValue(m)));
                                  };
                              }),
                              "Receiver");
    receiver->tellAll(ActorRef(), std::vector<MessagePtr>{});
    for (int round = 0; round < 3; ++round) {
        receiver->tellAll(ActorRef(), std::vector<MessagePtr>{testMessage(round * 2), testMessage(round * 2 + 1)});
        ASSERT_TRUE(probe->waitFor(std::to_string(round * 2 + 1)));
    }
    stopAndWait(receiver);
    EXPECT_EQ(probe->events(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

// A batch told to a dead cell is dropped with the cell: every message is
// freed, none is handled.
TEST_F(TellAllEdgeTest, ABatchForADeadCellIsFreed) {
    startSystem();
    auto handled = std::make_shared<std::atomic<int>>(0);
    ActorRef receiver = countingReceiver(handled);
    stopAndWait(receiver);
    std::vector<std::weak_ptr<Message>> watched;
    {
        std::vector<MessagePtr> batch;
        for (int i = 0; i < 100; ++i) {
            auto message = testMessage(i);
            watched.push_back(message);
            batch.push_back(message);
        }
        receiver->tellAll(ActorRef(), batch);
    }
    receiver.reset();
    stopSystem();
    ASSERT_TRUE(ActorCell::waitForCellCount(m_baselineCells, kHangGuard));
    for (const auto& message : watched) EXPECT_TRUE(message.expired());
    EXPECT_EQ(handled->load(), 0);
}

// Messages gathered for a batch that is never told, or told empty, are
// freed with the batch; nothing reaches the cell.
TEST_F(TellAllEdgeTest, AGatheredBatchNotToldFreesItsMessages) {
    startSystem();
    auto handled = std::make_shared<std::atomic<int>>(0);
    ActorRef receiver = countingReceiver(handled);
    std::vector<std::weak_ptr<Message>> watched;
    {
        ActorCell::MessageBatch unsent(10);
        for (int i = 0; i < 10; ++i) {
            auto message = testMessage(i);
            watched.push_back(message);
            unsent.push_back(std::move(message));
        }
        EXPECT_EQ(unsent.size(), 10U);
        receiver->tellAll(ActorRef(), ActorCell::MessageBatch(4));
    }
    for (const auto& message : watched) EXPECT_TRUE(message.expired());
    stopAndWait(receiver);
    EXPECT_EQ(handled->load(), 0);
}

enum class Handover { Copied, Moved, Gathered };

struct BatchLifetimeCase {
    const char* name;
    Handover handover;
    int stopAt; // the handler throws at this index, ending the actor; -1: never
};

class TellAllLifetimeTest : public ActorTest, public ::testing::WithParamInterface<BatchLifetimeCase> {};

// Each message of a batch is let go once it has been handled, not when the
// whole batch has: by the time message i is handled, message i - 1 is freed
// (nothing else holds it). A moved range is left empty. An actor that ends
// in the middle of a batch frees the messages it never saw, and the batch's
// hold on its sender ends with the batch.
TEST_P(TellAllLifetimeTest, EachMessageGoesWhenHandledAndTheRestWithTheActor) {
    const BatchLifetimeCase& c = GetParam();
    constexpr int kCount = 50;
    startSystem();
    struct Seen {
        std::mutex lock;
        std::vector<std::weak_ptr<const Message>> watched;
        int handled = 0;
        int previousStillHeld = 0;
    };
    auto seen = std::make_shared<Seen>();
    auto probe = std::make_shared<Probe>();
    ActorRef receiver = spawn(scripted([seen, probe, c](ScriptedActor& a) {
                                  a.onMessage = [seen, probe, c](const MessagePtr& m) {
                                      const int value = testValue(m);
                                      {
                                          std::lock_guard<std::mutex> guard(seen->lock);
                                          ++seen->handled;
                                          if (value > 0 && !seen->watched[static_cast<size_t>(value - 1)].expired()) {
                                              ++seen->previousStillHeld;
                                          }
                                      }
                                      if (value == c.stopAt) throw std::runtime_error("stop mid-batch");
                                      if (value == kCount - 1) probe->record("last");
                                  };
                              }),
                              "Receiver");
    // A sender that is never started: only the test and the batch hold it.
    ActorRef sender = ActorCell::create(scripted([](ScriptedActor&) {}), "Sender", receiver->dispatcher());
    std::weak_ptr<ActorCell> senderWeak = sender;
    std::vector<MessagePtr> batch;
    for (int i = 0; i < kCount; ++i) {
        auto message = testMessage(i);
        seen->watched.push_back(message);
        batch.push_back(std::move(message));
    }
    {
        // The handler waits until the test has let go of its references.
        std::lock_guard<std::mutex> guard(seen->lock);
        if (c.handover == Handover::Moved) {
            receiver->tellAll(sender, std::move(batch));
            EXPECT_TRUE(std::none_of(batch.begin(), batch.end(), [](const MessagePtr& m) { return bool(m); }));
        } else if (c.handover == Handover::Gathered) {
            ActorCell::MessageBatch gathered(batch.size());
            for (MessagePtr& message : batch) gathered.push_back(std::move(message));
            receiver->tellAll(sender, std::move(gathered));
            EXPECT_TRUE(gathered.empty());
        } else {
            receiver->tellAll(sender, batch);
        }
        batch.clear();
        sender.reset();
    }
    if (c.stopAt < 0) {
        ASSERT_TRUE(probe->waitFor("last"));
        stopAndWait(receiver);
    } else {
        ActorCell::awaitTermination(receiver);
    }
    // Told to the dead cell after everything else: answered once the cell
    // has dropped what came before.
    ActorRef watcher = spawn(scripted([probe, receiver](ScriptedActor& a) {
                                 a.onStart = [receiver] { Actor::watch(receiver); };
                                 a.onTerminated = [probe] { probe->record("terminated"); };
                             }),
                             "Watcher");
    ASSERT_TRUE(probe->waitFor("terminated"));
    {
        std::lock_guard<std::mutex> guard(seen->lock);
        EXPECT_EQ(seen->previousStillHeld, 0);
        EXPECT_EQ(seen->handled, c.stopAt < 0 ? kCount : c.stopAt + 1);
    }
    for (const auto& message : seen->watched) EXPECT_TRUE(message.expired());
    EXPECT_TRUE(senderWeak.expired());
    stopAndWait(watcher);
}

INSTANTIATE_TEST_SUITE_P(Table, TellAllLifetimeTest,
                         ::testing::Values(BatchLifetimeCase{"Copied", Handover::Copied, -1},
                                           BatchLifetimeCase{"Moved", Handover::Moved, -1},
                                           BatchLifetimeCase{"Gathered", Handover::Gathered, -1},
                                           BatchLifetimeCase{"CopiedActorEndsMidBatch", Handover::Copied, 10},
                                           BatchLifetimeCase{"MovedActorEndsMidBatch", Handover::Moved, 10},
                                           BatchLifetimeCase{"GatheredActorEndsMidBatch", Handover::Gathered, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
