// The mailbox under concurrent tellers: nothing lost, each teller's order
// kept, a cell that ran dry picked up again by the next tell, and the actor
// table's queue column.

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ActorTestSupport.h"

namespace {

struct FanInCase {
    const char* name;
    int tellers;
    int perTeller;
    int bursts;          // each burst waits until the previous one was handled
    int32_t poolThreads; // the receiver's dispatcher cap
};

class MailboxFanInTest : public ActorTest, public ::testing::WithParamInterface<FanInCase> {};

// Each message carries teller * perTeller + sequence; the receiver checks
// that every teller's messages come in the order told and counts them all.
TEST_P(MailboxFanInTest, EveryMessageArrivesOnceInEachTellersOrder) {
    const FanInCase& c = GetParam();
    startSystem();
    struct Tally {
        std::vector<int> next;
        int outOfOrder = 0;
        std::atomic<int> received{0};
        std::mutex lock;
        std::condition_variable changed;
    };
    auto tally = std::make_shared<Tally>();
    tally->next.assign(static_cast<size_t>(c.tellers), 0);
    const int perTeller = c.perTeller * c.bursts;
    DispatcherPtr dispatcher = makeDispatcher(c.poolThreads, "fanin");
    ActorRef receiver = Actor::detachedActorOf(
        scripted([tally, perTeller](ScriptedActor& a) {
            a.onMessage = [tally, perTeller](const MessagePtr& m) {
                int value = testValue(m);
                int& expected = tally->next[static_cast<size_t>(value / perTeller)];
                if (value % perTeller != expected) ++tally->outOfOrder;
                expected = value % perTeller + 1;
                std::lock_guard<std::mutex> guard(tally->lock);
                tally->received.fetch_add(1);
                tally->changed.notify_all();
            };
        }),
        "Receiver", dispatcher);

    for (int burst = 0; burst < c.bursts; ++burst) {
        std::vector<std::thread> tellers;
        for (int t = 0; t < c.tellers; ++t) {
            tellers.emplace_back([&, t] {
                for (int i = 0; i < c.perTeller; ++i) {
                    receiver->tell(ActorRef(), testMessage(t * perTeller + burst * c.perTeller + i));
                }
            });
        }
        for (std::thread& teller : tellers) teller.join();
        // The receiver runs dry here, so the next burst finds it idle.
        std::unique_lock<std::mutex> lock(tally->lock);
        ASSERT_TRUE(tally->changed.wait_for(lock, kHangGuard, [&] {
            return tally->received.load() == (burst + 1) * c.tellers * c.perTeller;
        }));
    }
    EXPECT_EQ(tally->outOfOrder, 0);
    stopAndWait(receiver);
    EXPECT_EQ(tally->received.load(), c.tellers * perTeller);
}

INSTANTIATE_TEST_SUITE_P(Table, MailboxFanInTest,
                         ::testing::Values(FanInCase{"OneTellerManySmallBursts", 1, 10, 200, 1},
                                           FanInCase{"OneTellerLongBursts", 1, 5000, 4, -1},
                                           FanInCase{"EightTellersOneThread", 8, 2000, 3, 1},
                                           FanInCase{"EightTellersPool", 8, 2000, 3, -1},
                                           FanInCase{"ManyTellersSmallBursts", 16, 5, 100, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

class MailboxTest : public ActorTest {};

// A tell from the receiver's own handler lands behind what is queued and is
// handled in the same run or the next; none is lost.
TEST_F(MailboxTest, AnActorTellingItselfReceivesEveryMessage) {
    startSystem();
    auto probe = std::make_shared<Probe>();
    ActorRef looper = spawn(scripted([probe](ScriptedActor& a) {
                                a.onMessage = [probe](const MessagePtr& m) {
                                    int value = testValue(m);
                                    if (value < 10000) {
                                        Actor::tell(Actor::self(), testMessage(value + 1));
                                    } else {
                                        probe->record("done");
                                    }
                                };
                            }),
                            "Looper");
    looper->tell(ActorRef(), testMessage(0));
    EXPECT_TRUE(probe->waitFor("done"));
    stopAndWait(looper);
}

struct BusyTableCase {
    const char* name;
    bool withSender; // told by a named actor, else by nobody
    bool batch;      // all eight in one tellAll, else one tell each
};

class MailboxTableTest : public MailboxTest, public ::testing::WithParamInterface<BusyTableCase> {};

// The table counts what is told and not yet taken, per actor, and names the
// sender of the message being handled, however it was told.
TEST_P(MailboxTableTest, TheActorTableShowsTheQueuedMessagesOfABusyActor) {
    const BusyTableCase& c = GetParam();
    startSystem();
    auto probe = std::make_shared<Probe>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    ActorRef busy = spawn(scripted([probe, released](ScriptedActor& a) {
                              a.onMessage = [probe, released](const MessagePtr& m) {
                                  if (testValue(m) == 0) {
                                      probe->record("holding");
                                      BlockingSection section;
                                      released.wait();
                                  }
                              };
                          }),
                          "Busy");
    // Never started: it stays in the table under its name.
    ActorRef teller =
        c.withSender ? ActorCell::create(scripted([](ScriptedActor&) {}), "Teller", busy->dispatcher()) : ActorRef();
    if (c.batch) {
        std::vector<MessagePtr> all;
        for (int i = 0; i <= 7; ++i) all.push_back(testMessage(i));
        busy->tellAll(teller, std::move(all));
        ASSERT_TRUE(probe->waitFor("holding"));
    } else {
        busy->tell(teller, testMessage(0));
        ASSERT_TRUE(probe->waitFor("holding"));
        for (int i = 1; i <= 7; ++i) busy->tell(teller, testMessage(i));
    }
    CapturingLogger table;
    ActorCell::dumpActorTable(6, false, table);
    bool shown = false;
    for (const std::string& line : table.lines()) {
        // The cell's row (the dispatcher rows name it too, after the thread):
        // level, actor, parent, state, queue, kids.
        std::istringstream columns(line);
        std::vector<std::string> words;
        for (std::string word; columns >> word;) words.push_back(word);
        if (words.size() < 4 || words[1].rfind("Busy(", 0) != 0) continue;
        EXPECT_EQ(words[words.size() - 2], "7") << line;
        EXPECT_EQ(words[words.size() - 3], c.withSender ? "RCV[" + nameOf(teller) + "]" : "RECEIVE") << line;
        shown = true;
    }
    EXPECT_TRUE(shown);
    release->set_value();
    stopAndWait(busy);
}

INSTANTIATE_TEST_SUITE_P(Table, MailboxTableTest,
                         ::testing::Values(BusyTableCase{"ToldByNobody", false, false},
                                           BusyTableCase{"ToldByAnActor", true, false},
                                           BusyTableCase{"ABatchToldByAnActor", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
