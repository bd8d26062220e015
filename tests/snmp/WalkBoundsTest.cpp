// Subtree walks against devices that do not stop or stop too early: a walk
// larger than its byte bound ends with a failure that says why, and a
// device that falls silent part way leaves a failed walk, not a short one
// passed off as complete.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/snmp/SnmpProps.h"
#include "snmp/BigTableResponder.h"
#include "snmp/EngineTestSupport.h"
#include "snmp/SnmpActorTestSupport.h"

namespace {

constexpr int kWalkTableRows = 2000;

class WalkBoundsTest : public SessionTest {
protected:
    static void SetUpTestSuite() { startSuiteSnmpd(1, kWalkTableRows); }
    static void TearDownTestSuite() { stopSuiteSnmpd(); }

    void SetUp() override {
        SessionTest::SetUp();
        registerSnmpProps();
        m_worker = spawn(ActorProps::globalSnmpWorker(), "GlobalSnmpWorker");
    }

    void TearDown() override {
        m_worker.reset();
        SessionTest::TearDown();
        ActorProps::resetToPlaceholders();
    }

    // Walks `root` on the device at `port` of 127.0.0.1 and returns the
    // walker's one answer.
    SnmpMsg walk(const std::string& root, int port, int maxRepetitions) {
        auto parent = std::make_shared<ParentState>();
        m_inboxes.push_back(parent->inbox);
        SnmpSettings settings;
        settings.set_maxrepetitions(maxRepetitions);
        ActorRef worker = m_worker;
        ActorRef owner = spawn(
            recordingParent(parent, [worker, settings] { return ActorProps::snmpWalker(worker, settings); }, "Walker"),
            "WalkOwner" + std::to_string(++m_walks));
        ActorRef walker = parent->waitForChild();
        auto message = snmpMessage(5, 77);
        SnmpWalk* body = snmpOf(message).mutable_walk();
        *body->mutable_oid() = oidOf(root);
        SnmpTarget* target = body->mutable_target();
        *target->mutable_host() = snmpdDevice(0, port);
        target->mutable_community()->set_community_string("public");
        target->mutable_community()->set_version(SnmpTarget::SNMP_VER_2C);
        walker->tell(owner, message);
        Received got = parent->inbox->take([](const Message& m) { return m.v1().has_snmp(); });
        if (!got.message) return SnmpMsg();
        return got.message->v1().snmp();
    }

    ActorRef m_worker;
    int m_walks = 0;
};

}  // namespace

TEST_F(WalkBoundsTest, AWalkPastItsByteBoundFailsAndSaysWhy) {
    struct Case {
        const char* what;
        const char* bound;
        bool complete;
    };
    const Case cases[] = {
        {"the whole table fits", "67108864", true},
        {"the table is larger than the bound", "20000", false},
    };
    for (const Case& c : cases) {
        setKey("SnmpService.max-walk-bytes", c.bound);
        SnmpMsg answer = walk(kBigTableRoot, 0, 25);
        if (c.complete) {
            ASSERT_TRUE(answer.has_result()) << c.what << ": " << answer.ShortDebugString().substr(0, 300);
            EXPECT_EQ(answer.result().oids_size(), 3 * kWalkTableRows) << c.what;
        } else {
            ASSERT_TRUE(answer.has_failure()) << c.what << ": " << answer.ShortDebugString().substr(0, 300);
            EXPECT_NE(answer.failure().value().find("SnmpService.max-walk-bytes"), std::string::npos)
                << answer.failure().value();
        }
        EXPECT_EQ(answer.id(), 77);
    }
    setKey("SnmpService.max-walk-bytes", "67108864");
}

TEST_F(WalkBoundsTest, ADeviceSilentPartWayFailsTheWalk) {
    setKey("SnmpService.request-timeout", "300");
    setKey("SnmpService.request-retries", "0");
    struct Case {
        const char* what;
        int answered;
    };
    const Case cases[] = {
        {"silent from the start: nothing found", 0},
        {"silent after one answer: the walk is incomplete", 1},
        {"silent after three answers", 3},
    };
    for (const Case& c : cases) {
        // Passes the first `answered` requests to the suite's snmpd and
        // drops the rest.
        BlackHole relay;
        BlackHole client;
        std::thread relaying([&relay, &client, answered = c.answered] {
            for (int i = 0; i < answered; ++i) {
                BlackHole::Datagram asked = relay.receive(5000);
                if (asked.bytes.empty()) return;
                client.sendTo(g_snmpd->port(0), asked.bytes);
                BlackHole::Datagram reply = client.receive(5000);
                if (reply.bytes.empty()) return;
                relay.sendTo(asked.from, reply.bytes);
            }
        });
        SnmpMsg answer = walk(".1.3.6.1.2.1.1", relay.port(), 2);
        relaying.join();
        if (c.answered == 0) {
            EXPECT_TRUE(answer.has_no_result()) << c.what << ": " << answer.ShortDebugString();
        } else {
            ASSERT_TRUE(answer.has_failure()) << c.what << ": " << answer.ShortDebugString();
            EXPECT_EQ(answer.failure().typ(), SnmpFailure::TIMEOUT) << c.what;
            EXPECT_NE(answer.failure().value().find(std::to_string(2 * c.answered) + " bindings"), std::string::npos)
                << answer.failure().value();
        }
    }
    setKey("SnmpService.request-timeout", "10000");
    setKey("SnmpService.request-retries", "1");
}

TEST_F(WalkBoundsTest, TheEndOfTheDevicesMibStillEndsTheWalk) {
    // The last subtree a device has: its answer past it holds only
    // end-of-view markers, which is a complete walk, not a time-out.
    // (snmpd's last objects are its view table's family types.)
    SnmpMsg last = walk(".1.3.6.1.6.3.16.1.5.2.1.6", 0, 2);
    ASSERT_TRUE(last.has_result()) << last.ShortDebugString().substr(0, 300);
    EXPECT_GE(last.result().oids_size(), 1);
}

namespace {

// A table far larger than any bound, whose string column carries values of
// 3,000 bytes: a device that answers with huge values for as long as it is
// asked.
constexpr int kHugeTableRows = 200000;
constexpr int kHugeValueBytes = 3000;

class TableWalkBoundsTest : public SessionTest {
protected:
    static void SetUpTestSuite() { startSuiteSnmpd(1, kHugeTableRows, kHugeValueBytes); }
    static void TearDownTestSuite() { stopSuiteSnmpd(); }

    void SetUp() override {
        SessionTest::SetUp();
        registerSnmpProps();
        m_worker = spawn(ActorProps::globalSnmpWorker(), "GlobalSnmpWorker");
    }

    void TearDown() override {
        m_worker.reset();
        SessionTest::TearDown();
        ActorProps::resetToPlaceholders();
    }

    struct Walked {
        std::vector<SnmpMsg> rows;
        SnmpMsg last;
    };

    // Walks the three columns of the big table with the table walker, as a
    // session would, and returns its rows and final answer.
    Walked walkTable(int maxRepetitions) {
        auto parent = std::make_shared<ParentState>();
        m_inboxes.push_back(parent->inbox);
        ActorRef worker = m_worker;
        ActorRef owner = spawn(
            recordingParent(parent, [worker] { return ActorProps::snmpRowWalker(worker); }, "SnmpRowWalker5"),
            "TableWalkOwner" + std::to_string(++m_walks));
        ActorRef walker = parent->waitForChild();
        auto message = snmpMessage(5, 78);
        SnmpWalkRows* body = snmpOf(message).mutable_walk_rows();
        for (int column = 1; column <= 3; ++column) {
            *body->add_oids() = oidOf(std::string(kBigTableEntry) + "." + std::to_string(column));
        }
        body->set_time_filtered(false);
        body->set_max_repetitions(maxRepetitions);
        SnmpTarget* target = body->mutable_target();
        *target->mutable_host() = snmpdDevice(0);
        target->mutable_community()->set_community_string("public");
        target->mutable_community()->set_version(SnmpTarget::SNMP_VER_2C);
        walker->tell(owner, message);
        Walked walked;
        for (;;) {
            Received got = parent->inbox->take([](const Message& m) { return m.v1().has_snmp(); });
            if (!got.message) return walked;
            const SnmpMsg& snmp = got.message->v1().snmp();
            if (!snmp.has_result()) {
                walked.last = snmp;
                return walked;
            }
            walked.rows.push_back(snmp);
        }
    }

    ActorRef m_worker;
    int m_walks = 0;
};

}  // namespace

TEST_F(TableWalkBoundsTest, ATableOfHugeValuesEndsAtTheByteBoundWithTheRowsFoundSoFar) {
    struct Case {
        const char* what;
        size_t bound;
        int maxRepetitions;
    };
    const Case cases[] = {
        {"one row an exchange, 256 KiB", 256 * 1024, 1},
        {"several rows an exchange, 1 MiB", 1024 * 1024, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setKey("SnmpService.max-walk-bytes", std::to_string(c.bound));
        Walked walked = walkTable(c.maxRepetitions);
        ASSERT_TRUE(walked.last.has_failure()) << walked.last.ShortDebugString().substr(0, 300);
        EXPECT_EQ(walked.last.id(), 78);
        EXPECT_EQ(walked.last.failure().typ(), SnmpFailure::OTHER);
        EXPECT_EQ(walked.last.failure().value(), "Walk stopped after " + std::to_string(walked.rows.size()) +
                                                     " rows: the answer exceeds SnmpService.max-walk-bytes (" +
                                                     std::to_string(c.bound) + " bytes)");
        // Whole rows of three cells with the huge value in each, within the
        // bound, and close enough to it that the walk was not cut short.
        size_t bytes = 0;
        for (const SnmpMsg& row : walked.rows) {
            ASSERT_EQ(row.result().oids_size(), 3);
            size_t longest = 0;
            for (const SnmpVarBind& cell : row.result().oids()) {
                longest = std::max({longest, cell.str().size(), cell.snmp_str().size()});
            }
            EXPECT_GT(longest, size_t(kHugeValueBytes));
            bytes += row.result().ByteSizeLong();
        }
        EXPECT_LE(bytes, c.bound);
        EXPECT_GE(bytes + 2 * size_t(c.maxRepetitions) * (kHugeValueBytes + 100), c.bound / 2);
    }
    setKey("SnmpService.max-walk-bytes", "67108864");
}
