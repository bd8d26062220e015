// The table walker against a scripted worker: how responses become rows and
// next requests in each mode, how a walk ends, and its pacing. The worker is
// an inbox; each test answers the requests it finds there.

#include <source_location>
#include <gtest/gtest.h>

#include <algorithm>

#include "actor/ManualClockTestSupport.h"
#include "agentlib/snmp/SnmpRowWalker.h"
#include "snmp/SnmpActorTestSupport.h"

namespace {

// Columns of the test table: B.1, B.2, B.3.
const std::string kBase = "1.3.6.1.4.1.9.1";
SnmpVarBind col(const std::string& rest) { return oidOf(kBase + "." + rest); }
std::string shortText(const SnmpVarBind& oid) { return oidText(oid).substr(kBase.size() + 1); }

class RowWalkerTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        startSystemWithManualClock();
        startSentinel();
        m_requests = std::make_shared<Inbox>();
        m_worker = spawn(scripted([inbox = m_requests](ScriptedActor& actor) {
                             actor.onMessage = [inbox](const MessagePtr& m) { inbox->put(Received{m, Actor::sender()}); };
                         }),
                         "GlobalSnmpWorker");
        m_parentState = std::make_shared<ParentState>();
        ActorRef worker = m_worker;
        m_parent = spawn(recordingParent(m_parentState, [worker] { return SnmpRowWalker::props(worker); },
                                         "SnmpRowWalker5"),
                         "SnmpSession5");
        m_walker = m_parentState->waitForChild();
    }

    void TearDown() override {
        m_requests->clear();
        m_parentState->inbox->clear();
        m_parentState->child.reset();
        m_walker.reset();
        m_parent.reset();
        m_worker.reset();
        ManualClockActorTest::TearDown();
    }

    void walkRows(std::vector<std::string> columns, const std::function<void(SnmpWalkRows&)>& shape = nullptr) {
        auto message = snmpMessage(5, 9);
        SnmpWalkRows* walk = snmpOf(message).mutable_walk_rows();
        for (const auto& column : columns) *walk->add_oids() = col(column);
        walk->set_time_filtered(false);
        walk->mutable_target()->mutable_host()->set_addr(std::string("\x7f\0\0\x01", 4));
        if (shape) shape(*walk);
        m_walker->tell(m_parent, message);
    }

    void tellWalker(std::shared_ptr<Message> message) { m_walker->tell(m_worker, std::move(message)); }

    // The next request the walker sent: its OIDs, short.
    std::vector<std::string> nextRequest() {
        Received got = m_requests->take([](const Message& m) { return m.v1().snmp().has_request(); });
        EXPECT_TRUE(got.message) << "no request";
        std::vector<std::string> oids;
        if (!got.message) return oids;
        const SnmpRequest& request = got.message->v1().snmp().request();
        m_lastRequest = request;
        for (const auto& oid : request.oids()) oids.push_back(shortText(oid));
        return oids;
    }

    void answer(std::vector<std::string> oids) {
        auto message = snmpMessage(5, 9);
        SnmpVarBindList* result = snmpOf(message).mutable_result();
        for (const auto& text : oids) {
            SnmpVarBind* binding = result->add_oids();
            *binding = col(text);
            binding->set_i(7);
        }
        tellWalker(std::move(message));
    }

    // Rows told to the parent up to the final message, which is returned.
    SnmpMsg finish(std::vector<std::string>& rows) {
        for (;;) {
            Received got = m_parentState->inbox->take([](const Message& m) { return m.v1().has_snmp(); });
            if (!got.message) return SnmpMsg();
            const SnmpMsg& snmp = got.message->v1().snmp();
            EXPECT_EQ(got.message->id, 5);
            EXPECT_EQ(snmp.id(), 9);
            if (!snmp.has_result()) return snmp;
            std::string row;
            for (const auto& cell : snmp.result().oids()) row += (row.empty() ? "" : " ") + shortText(cell);
            rows.push_back(row);
        }
    }

    // Every message told to the walker before this call has been handled.
    void drainWalker(std::source_location where = std::source_location::current()) {
        auto marker = snmpMessage(5, 4242);
        snmpOf(marker).mutable_walk_rows()->set_time_filtered(false);
        m_walker->tell(m_parent, marker);
        m_parentState->inbox->take([](const Message& m) { return m.v1().snmp().id() == 4242; }, where);
    }

    size_t rowsSoFar() { return m_parentState->inbox->count(snmpCase(SnmpMsg::kResult)); }

    std::shared_ptr<Inbox> m_requests;
    ActorRef m_worker;
    std::shared_ptr<ParentState> m_parentState;
    ActorRef m_parent;
    ActorRef m_walker;
    SnmpRequest m_lastRequest;
};

using Strings = std::vector<std::string>;

TEST_F(RowWalkerTest, LexicographicRowsAndContinuation) {
    walkRows({"1", "2"}, [](SnmpWalkRows& w) { w.set_max_repetitions(5); });
    EXPECT_EQ(nextRequest(), (Strings{"1", "2"}));
    EXPECT_EQ(m_lastRequest.typ(), SnmpRequest::GET_BULK);
    EXPECT_EQ(m_lastRequest.maxrepetitions(), 5);
    answer({"1.1", "2.1", "1.2", "2.2", "1.3", "2.3", "2.1", "3.1", "2.2", "3.2"});
    EXPECT_EQ(nextRequest(), (Strings{"1.3", "2.3"}));
    answer({"3.1", "3.2"});
    Strings rows;
    SnmpMsg last = finish(rows);
    // Newest cell first within a response.
    EXPECT_EQ(rows, (Strings{"2.1 1.1", "2.2 1.2", "2.3 1.3"}));
    ASSERT_TRUE(last.has_request_complete());
    Strings columns;
    for (const auto& oid : last.request_complete().oids()) columns.push_back(shortText(oid));
    EXPECT_EQ(columns, (Strings{"1", "2"}));
    EXPECT_EQ(last.request_complete().packets().sent(), 2);
    EXPECT_EQ(last.request_complete().packets().received(), 2);
}

TEST_F(RowWalkerTest, OneRequestWithoutDataIsTableNotImplementedUnlessDataIsExpected) {
    walkRows({"1", "2"});
    nextRequest();
    answer({"3.1", "3.2"});
    Strings rows;
    SnmpMsg last = finish(rows);
    EXPECT_TRUE(rows.empty());
    ASSERT_TRUE(last.has_failure());
    EXPECT_EQ(last.failure().value(), "Table Not Implemented.");
    EXPECT_FALSE(last.failure().has_typ());
    EXPECT_EQ(last.failure().packets().sent(), 1);

    walkRows({"1", "2"}, [](SnmpWalkRows& w) { w.set_expectdata(true); });
    nextRequest();
    answer({"3.1"});
    EXPECT_TRUE(finish(rows).has_request_complete());
}

TEST_F(RowWalkerTest, NoResultEndsWithTimedOutAfterTheRowsSoFar) {
    walkRows({"1"}, [](SnmpWalkRows& w) { w.set_max_repetitions(2); });
    nextRequest();
    answer({"1.1", "1.2"});
    nextRequest();
    auto none = snmpMessage(5, 9);
    snmpOf(none).mutable_no_result();
    tellWalker(none);
    Strings rows;
    SnmpMsg last = finish(rows);
    EXPECT_EQ(rows, (Strings{"1.1", "1.2"}));
    ASSERT_TRUE(last.has_failure());
    EXPECT_EQ(last.failure().value(), "Timed out.");
    EXPECT_EQ(last.failure().typ(), SnmpFailure::TIMEOUT);
    EXPECT_EQ(last.failure().packets().sent(), 2);
    EXPECT_EQ(last.failure().packets().received(), 1);
}

TEST_F(RowWalkerTest, WorkerFailureIsPassedOnUnchanged) {
    walkRows({"1"});
    nextRequest();
    auto failure = makeSnmpFailure(5, snmpOf(snmpMessage(5, 9)), "Authentication failure");
    tellWalker(failure);
    Strings rows;
    SnmpMsg last = finish(rows);
    EXPECT_EQ(last.failure().value(), "Authentication failure");
}

// A device that answers the same instances again, or goes backwards, cannot
// keep a walk going in any mode.
struct BadDeviceCase {
    const char* name;
    std::function<void(SnmpWalkRows&)> shape;
};

class RowWalkerBadDeviceTest : public RowWalkerTest, public ::testing::WithParamInterface<BadDeviceCase> {};

TEST_P(RowWalkerBadDeviceTest, RepeatingOrBackwardAnswersEndTheWalk) {
    walkRows({"1"}, [](SnmpWalkRows& w) {
        w.set_max_repetitions(2);
        GetParam().shape(w);
    });
    // The device goes back to its first answer on the third request.
    nextRequest();
    answer({"1.5", "1.6"});
    nextRequest();
    answer({"1.7", "1.8"});
    nextRequest();
    answer({"1.5", "1.6"});
    Strings rows;
    SnmpMsg last = finish(rows);
    EXPECT_TRUE(last.has_request_complete());
    EXPECT_EQ(last.request_complete().packets().sent(), 3);
    drainWalker();
    EXPECT_EQ(m_requests->count([](const Message& m) { return m.v1().snmp().has_request(); }), 0u);
    // Every instance once.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Strings{"1.5", "1.6", "1.7", "1.8"}));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RowWalkerBadDeviceTest,
    ::testing::Values(BadDeviceCase{"Lexicographic", [](SnmpWalkRows&) {}},
                      BadDeviceCase{"Unordered", [](SnmpWalkRows& w) { w.set_ignore_lex_ordering(true); }},
                      BadDeviceCase{"SingleColumn", [](SnmpWalkRows& w) { w.set_single_column_mode(true); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RowWalkerTest, UnorderedModeDropsRepeatsAndSendsRows) {
    walkRows({"1", "2"}, [](SnmpWalkRows& w) {
        w.set_max_repetitions(4);
        w.set_ignore_lex_ordering(true);
    });
    nextRequest();
    // Each column gives two instances, then the device runs into later columns.
    answer({"1.2", "2.2", "1.1", "2.1", "3.1", "3.2", "3.3"});
    Strings rows;
    SnmpMsg last = finish(rows);
    EXPECT_EQ(rows, (Strings{"2.1 1.1", "2.2 1.2"}));
    EXPECT_EQ(last.failure().value(), "Table Not Implemented.");
}

TEST_F(RowWalkerTest, SingleColumnModeAsksOneColumnAtATime) {
    walkRows({"1", "2", "3"}, [](SnmpWalkRows& w) {
        w.set_single_column_mode(true);
        w.set_max_repetitions(2);
    });
    EXPECT_EQ(nextRequest(), (Strings{"1"}));
    answer({"1.1", "1.2"});
    EXPECT_EQ(nextRequest(), (Strings{"2"}));
    answer({"2.1", "2.2"});
    EXPECT_EQ(nextRequest(), (Strings{"3"}));
    EXPECT_EQ(rowsSoFar(), 0u);
    answer({"3.1", "4.1"});
    // Full columns continue from their last cell, in OID order.
    EXPECT_EQ(nextRequest(), (Strings{"1.2"}));
    answer({"1.3", "2.1"});
    EXPECT_EQ(nextRequest(), (Strings{"2.2"}));
    answer({"2.3", "3.1"});
    Strings rows;
    SnmpMsg last = finish(rows);
    EXPECT_EQ(rows, (Strings{"3.1 2.1 1.1", "2.2 1.2", "2.3 1.3"}));
    EXPECT_TRUE(last.has_request_complete());
    EXPECT_EQ(last.request_complete().packets().sent(), 5);
}

TEST_F(RowWalkerTest, TimeFilteredColumnsDropTheirLastComponent) {
    walkRows({"1.77", "2.77"}, [](SnmpWalkRows& w) {
        w.set_time_filtered(true);
        w.set_max_repetitions(4);
    });
    EXPECT_EQ(nextRequest(), (Strings{"1.77", "2.77"}));
    answer({"1.77.5", "2.77.5", "3.1"});
    EXPECT_EQ(nextRequest(), (Strings{"1.77.5", "2.77.5"}));
    answer({"3.1"});
    Strings rows;
    SnmpMsg last = finish(rows);
    EXPECT_EQ(rows, (Strings{"2.77.5 1.77.5"}));
    ASSERT_TRUE(last.has_request_complete());
    ASSERT_EQ(last.request_complete().oids_size(), 2);
    EXPECT_EQ(shortText(last.request_complete().oids(0)), "1");
}

TEST_F(RowWalkerTest, WalkWithoutOidsIsAnsweredAtOnceAndLeavesTheWalkInProgress) {
    walkRows({"1"});
    nextRequest();
    walkRows({});
    Received noOids = m_parentState->inbox->take(snmpCase(SnmpMsg::kFailure));
    ASSERT_TRUE(noOids.message);
    EXPECT_EQ(noOids.message->v1().snmp().failure().value(), "No OIDs");
    EXPECT_EQ(noOids.message->v1().snmp().failure().packets().sent(), 0);
    answer({"1.1"});
    nextRequest();
    answer({"2.1"});
    Strings rows;
    EXPECT_TRUE(finish(rows).has_request_complete());
    EXPECT_EQ(rows, (Strings{"1.1"}));
}

TEST_F(RowWalkerTest, WalksRunOneAfterAnotherAndStrayEndsAreDropped) {
    // An end with no walk to end changes nothing.
    auto stray = snmpMessage(5, 9);
    snmpOf(stray).mutable_request_complete()->mutable_packets()->set_sent(0);
    tellWalker(stray);
    tellWalker(makeSnmpFailure(5, snmpOf(snmpMessage(5, 9)), "late"));

    walkRows({"1"});
    walkRows({"2"});
    EXPECT_EQ(nextRequest(), (Strings{"1"}));
    EXPECT_EQ(m_requests->count([](const Message& m) { return m.v1().snmp().has_request(); }), 0u);
    answer({"1.1"});
    EXPECT_EQ(nextRequest(), (Strings{"1.1"}));
    answer({"2.1"});
    Strings rows;
    EXPECT_TRUE(finish(rows).has_request_complete());
    EXPECT_EQ(nextRequest(), (Strings{"2"}));
    answer({"3.1"});
    EXPECT_EQ(finish(rows).failure().value(), "Table Not Implemented.");
    EXPECT_EQ(rows, (Strings{"1.1"}));
}

TEST_F(RowWalkerTest, SettingsShapeLaterWalksAndV1TargetsTakeOneRepetition) {
    auto settings = snmpMessage(5, 0);
    snmpOf(settings).mutable_settings()->set_maxrepetitions(10);
    m_walker->tell(m_parent, settings);
    walkRows({"1"});
    nextRequest();
    EXPECT_EQ(m_lastRequest.maxrepetitions(), 10);
    answer({"2.1"});
    Strings rows;
    finish(rows);

    // SNMP v1: one new cell per response keeps an unordered column going.
    walkRows({"1"}, [](SnmpWalkRows& w) {
        w.mutable_target()->mutable_community()->set_version(SnmpTarget::SNMP_VER_1);
        w.set_ignore_lex_ordering(true);
    });
    nextRequest();
    answer({"1.1"});
    EXPECT_EQ(nextRequest(), (Strings{"1.1"}));
    answer({"2.1"});
    EXPECT_TRUE(finish(rows).has_request_complete());
}

TEST_F(RowWalkerTest, RatePacesRequestsPerSecond) {
    auto rate = snmpMessage(5, 0);
    snmpOf(rate).mutable_set_rate()->set_rate(3);
    m_walker->tell(m_parent, rate);
    walkRows({"1"}, [](SnmpWalkRows& w) { w.set_max_repetitions(1); });
    for (int i = 1; i <= 3; ++i) {
        nextRequest();
        answer({"1." + std::to_string(i)});
    }
    // The fourth waits for the next second.
    drainWalker();
    EXPECT_EQ(m_requests->count([](const Message& m) { return m.v1().snmp().has_request(); }), 0u);
    advance(1000);
    EXPECT_EQ(nextRequest(), (Strings{"1.3"}));
    answer({"1.4"});
    EXPECT_EQ(nextRequest(), (Strings{"1.4"}));
    answer({"2.1"});
    Strings rows;
    EXPECT_TRUE(finish(rows).has_request_complete());
    EXPECT_EQ(rows.size(), 4u);
}

}  // namespace

// A device that keeps advancing with huge values: the walk takes answers up
// to SnmpService.max-walk-bytes, sends the rows found so far and then fails
// saying why, in every mode; nothing more is asked of the device.
TEST_F(RowWalkerTest, AWalkPastItsByteBoundSendsItsRowsThenFailsSayingWhy) {
    struct Mode {
        const char* what;
        std::function<void(SnmpWalkRows&)> shape;
    };
    const Mode modes[] = {
        {"lexicographic", [](SnmpWalkRows&) {}},
        {"unordered", [](SnmpWalkRows& w) { w.set_ignore_lex_ordering(true); }},
        {"single column", [](SnmpWalkRows& w) { w.set_single_column_mode(true); }},
    };
    // Two cells of about 1 KB an answer: two answers fit, the third does not.
    setKey("SnmpService.max-walk-bytes", "5000");
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.what);
        walkRows({"1"}, [&mode](SnmpWalkRows& w) {
            w.set_max_repetitions(2);
            mode.shape(w);
        });
        for (int exchange = 0; exchange < 3; ++exchange) {
            ASSERT_EQ(nextRequest().size(), 1u);
            auto message = snmpMessage(5, 9);
            SnmpVarBindList* result = snmpOf(message).mutable_result();
            for (int i = 1; i <= 2; ++i) {
                SnmpVarBind* binding = result->add_oids();
                *binding = col("1." + std::to_string(2 * exchange + i));
                binding->set_str(std::string(1000, 'v'));
            }
            tellWalker(std::move(message));
        }
        Strings rows;
        SnmpMsg last = finish(rows);
        EXPECT_EQ(rows, (Strings{"1.1", "1.2", "1.3", "1.4"}));
        ASSERT_TRUE(last.has_failure()) << last.ShortDebugString().substr(0, 300);
        EXPECT_EQ(last.failure().value(),
                  "Walk stopped after 4 rows: the answer exceeds SnmpService.max-walk-bytes (5000 bytes)");
        EXPECT_EQ(last.failure().typ(), SnmpFailure::OTHER);
        EXPECT_EQ(last.failure().packets().sent(), 3);
        EXPECT_EQ(last.failure().packets().received(), 3);
        drainWalker();
        EXPECT_EQ(m_requests->count([](const Message& m) { return m.v1().snmp().has_request(); }), 0u);
    }
    setKey("SnmpService.max-walk-bytes", "67108864");
}
