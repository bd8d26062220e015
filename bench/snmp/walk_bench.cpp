// Walks through the SNMP actors against a private snmpd on loopback, each
// iteration side by side with net-snmp's snmpbulkwalk of the same OIDs:
// - the whole tree of an snmpd without the big table, through the subtree
//   walker (max-repetitions 10, snmpbulkwalk's default);
// - the 10,000-row, 3-column test table through the table walker
//   (max-repetitions 50), as rows per second.
// The cloud link is not in the loop: the walks start and end at a stand-in
// parent actor. Counters: medians in milliseconds and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/snmp/SnmpdPeer.h"
#include "bulkwalk_support.h"
#include "../net/session_bench_support.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/net/OidUtils.h"
#include "agentlib/snmp/SnmpProps.h"
#include "../support/BenchSmoke.h"

namespace {

using Clock = std::chrono::steady_clock;
// Rows of the big table: 10,000; 1,000 in a smoke run.
const int kTableRows = fullOrSmoke(10000, 1000);

// Stopped (by pid) when the program ends.
SnmpdPeer& plainPeer() {
    static SnmpdPeer peer(1);
    static const bool started = (peer.start(), true);
    (void)started;
    return peer;
}

SnmpdPeer& tablePeer() {
    static SnmpdPeer peer(1);
    static const bool started = (peer.addBigTable(kTableRows), peer.start(), true);
    (void)started;
    return peer;
}

SnmpVarBind oidOf(const std::string& text) {
    SnmpVarBind oid;
    parseOid(text[0] == '.' ? text.substr(1) : text, &oid);
    return oid;
}

SnmpTarget target(int port) {
    SnmpTarget target;
    target.mutable_host()->set_addr(std::string("\x7f\x00\x00\x01", 4));
    target.mutable_host()->set_port(port);
    target.mutable_community()->set_community_string("public");
    target.mutable_community()->set_version(SnmpTarget::SNMP_VER_2C);
    target.mutable_community()->set_indexing(false);
    return target;
}

struct Outcome {
    double ms = 0;
    int64_t rows = 0;
    int64_t bindings = 0;
    bool complete = false;
};

class WalkRun : public Message {
public:
    WalkRun(Props child, MessagePtr walk, std::shared_ptr<std::promise<Outcome>> done)
        : Message(kInternalId), child(std::move(child)), walk(std::move(walk)), done(std::move(done)) {}
    Props child;
    MessagePtr walk;
    std::shared_ptr<std::promise<Outcome>> done;
};

// Stands where a session would: makes the walker, counts what comes back.
class BenchParent : public Actor {
public:
    using Actor::receive;
    void receive(std::shared_ptr<Message const> const& message) override {
        if (auto* run = dynamic_cast<const WalkRun*>(message.get())) {
            m_done = run->done;
            m_outcome = Outcome();
            m_start = Clock::now();
            m_child = actorOf(run->child, "Walker" + std::to_string(++m_runs));
            tell(m_child, run->walk, self());
            return;
        }
        if (!message->v1().has_snmp() || !m_done) return;
        const SnmpMsg& snmp = message->v1().snmp();
        if (snmp.has_result()) {
            ++m_outcome.rows;
            m_outcome.bindings += snmp.result().oids_size();
            // The subtree walker answers once; the table walker once per row.
            if (!m_rowsExpected) finish(true);
            return;
        }
        finish(snmp.has_request_complete());
    }
    bool m_rowsExpected = false;

private:
    void finish(bool complete) {
        m_outcome.ms = std::chrono::duration<double, std::milli>(Clock::now() - m_start).count();
        m_outcome.complete = complete;
        tell(m_child, POISON_PILL, self());
        m_done->set_value(m_outcome);
        m_done.reset();
    }
    std::shared_ptr<std::promise<Outcome>> m_done;
    Outcome m_outcome;
    Clock::time_point m_start;
    ActorRef m_child;
    int m_runs = 0;
};

struct Fixture {
    SessionBenchSystem system;
    ActorRef worker;
    ActorRef parent;
    Fixture(bool rows) {
        registerSnmpProps();
        system.start();
        // A child of the root: the system's shutdown ends it, as in the agent
        // (the worker ending any other way ends the process).
        worker = Actor::actorOf(ActorProps::globalSnmpWorker(), rootActor(), "GlobalSnmpWorker", defaultDispatcher());
        parent = Actor::detachedActorOf(Props([rows]() -> Actor* {
                                            auto* actor = new BenchParent();
                                            actor->m_rowsExpected = rows;
                                            return actor;
                                        }),
                                        "SnmpSession1", defaultDispatcher());
    }
    ~Fixture() {
        parent->tell(ActorRef(), Actor::POISON_PILL);
        ActorCell::awaitTermination(parent);
    }
    Outcome run(Props child, MessagePtr walk) {
        auto done = std::make_shared<std::promise<Outcome>>();
        parent->tell(ActorRef(), std::make_shared<WalkRun>(std::move(child), std::move(walk), done));
        return done->get_future().get();
    }
};

void BM_WholeTreeWalkVersusSnmpbulkwalk(benchmark::State& state) {
    const int port = plainPeer().port();
    Fixture fixture(false);
    SnmpSettings settings;
    settings.set_maxrepetitions(10);
    auto walk = makeSnmpMsg(1, 1);
    *walk->protocol.mutable_v1()->mutable_snmp()->mutable_walk()->mutable_oid() = oidOf(".1");
    *walk->protocol.mutable_v1()->mutable_snmp()->mutable_walk()->mutable_target() = target(port);
    std::vector<double> ours;
    std::vector<double> theirs;
    int64_t bindings = 0;
    for (auto _ : state) {
        Outcome outcome = fixture.run(ActorProps::snmpWalker(fixture.worker, settings), walk);
        if (!outcome.complete) state.SkipWithError("walk failed");
        bindings = outcome.bindings;
        ours.push_back(outcome.ms);
        theirs.push_back(bulkwalkMs(port, 10, ".1"));
    }
    state.counters["bindings"] = static_cast<double>(bindings);
    state.counters["actors_ms"] = median(ours);
    state.counters["snmpbulkwalk_ms"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
}

void BM_TableWalkRows(benchmark::State& state) {
    const int port = tablePeer().port();
    Fixture fixture(true);
    auto walk = makeSnmpMsg(1, 2);
    SnmpWalkRows* rows = walk->protocol.mutable_v1()->mutable_snmp()->mutable_walk_rows();
    for (int column = 1; column <= 3; ++column) {
        *rows->add_oids() = oidOf(std::string(kBigTableEntry) + "." + std::to_string(column));
    }
    rows->set_time_filtered(false);
    rows->set_max_repetitions(50);
    *rows->mutable_target() = target(port);
    std::vector<double> ours;
    std::vector<double> theirs;
    for (auto _ : state) {
        Outcome outcome = fixture.run(ActorProps::snmpRowWalker(fixture.worker), walk);
        if (!outcome.complete || outcome.rows != kTableRows) state.SkipWithError("table walk incomplete");
        ours.push_back(outcome.ms);
        theirs.push_back(bulkwalkMs(port, 50, kBigTableEntry));
    }
    state.counters["rows_per_s"] = kTableRows / (median(ours) / 1000.0);
    state.counters["actors_ms"] = median(ours);
    state.counters["snmpbulkwalk_ms"] = median(theirs);
    state.counters["ratio"] = median(ours) / median(theirs);
}

}  // namespace

BENCHMARK(BM_WholeTreeWalkVersusSnmpbulkwalk)->Unit(benchmark::kMillisecond)->Iterations(fullOrSmoke(15, 1));
BENCHMARK(BM_TableWalkRows)->Unit(benchmark::kMillisecond)->Iterations(fullOrSmoke(5, 1));
