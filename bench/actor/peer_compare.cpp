// The actor workloads of bench_actor_actor on this runtime and on a peer
// runtime (the C++ Actor Framework) in one program: the same messages, the
// same thread counts, each batch timed until every message was handled. The
// runs alternate between the two runtimes and the medians are compared, so
// both see the same machine load.
//
//   bench_actor_peer_compare [rounds] [part of a workload's name]
//   (default 10 rounds, every workload)

#include <caf/all.hpp>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/BenchTiming.h"
#include "kesto_workloads.h"

namespace {

using namespace kestobench;

using test_atom = caf::atom_constant<caf::atom("test")>;
using go_atom = caf::atom_constant<caf::atom("go")>;

// The peer's counterpart of the test message: an atom and a value.
caf::message peerPayload() { return caf::make_message(test_atom::value, int64_t{1}); }

class PeerFanIn {
public:
    PeerFanIn(caf::actor_system& system, int producers, Build build) : m_producers(producers), m_build(build) {
        m_actor = system.spawn([this](caf::event_based_actor*) -> caf::behavior {
            return {[this](test_atom, int64_t) { m_countdown.hit(); }};
        });
        m_shared = peerPayload();
    }
    ~PeerFanIn() { caf::anon_send_exit(m_actor, caf::exit_reason::user_shutdown); }

    double run(int64_t perProducer) {
        m_countdown.arm(perProducer * m_producers);
        auto produce = [this, perProducer] {
            if (m_build == Build::Shared) {
                for (int64_t i = 0; i < perProducer; ++i) caf::anon_send(m_actor, m_shared);
            } else {
                for (int64_t i = 0; i < perProducer; ++i) caf::anon_send(m_actor, test_atom::value, i);
            }
        };
        auto start = Clock::now();
        runProducers(m_producers, produce);
        m_countdown.wait();
        return secondsSince(start);
    }

private:
    int m_producers;
    Build m_build;
    Countdown m_countdown;
    caf::actor m_actor;
    caf::message m_shared;
};

class PeerPingPong {
public:
    PeerPingPong(caf::actor_system& oneThread, Build build) {
        caf::message shared = peerPayload();
        auto bouncer = [build, shared](caf::event_based_actor* self, Countdown* countdown,
                                       std::atomic<int64_t>* remaining) -> caf::behavior {
            return {[=](test_atom, int64_t value) {
                if (countdown) {
                    countdown->hit();
                    if (remaining->fetch_sub(1, std::memory_order_relaxed) <= 1) return;
                }
                auto back = caf::actor_cast<caf::actor>(self->current_sender());
                if (build == Build::Shared) {
                    self->send(back, shared);
                } else {
                    self->send(back, test_atom::value, value);
                }
            }};
        };
        m_ping = oneThread.spawn(bouncer, &m_countdown, &m_remaining);
        m_pong = oneThread.spawn(bouncer, static_cast<Countdown*>(nullptr), static_cast<std::atomic<int64_t>*>(nullptr));
    }
    ~PeerPingPong() {
        caf::anon_send_exit(m_ping, caf::exit_reason::user_shutdown);
        caf::anon_send_exit(m_pong, caf::exit_reason::user_shutdown);
    }

    double run(int64_t trips) {
        m_countdown.arm(trips);
        m_remaining.store(trips);
        auto start = Clock::now();
        caf::send_as(m_ping, m_pong, test_atom::value, int64_t{1});
        m_countdown.wait();
        return secondsSince(start);
    }

private:
    Countdown m_countdown;
    std::atomic<int64_t> m_remaining{0};
    caf::actor m_ping;
    caf::actor m_pong;
};

// A parent spawns, monitors and stops children; every down message counts.
class PeerChurn {
public:
    PeerChurn(caf::actor_system& system, int64_t batch) : m_batch(batch) {
        m_parent = system.spawn([this](caf::event_based_actor* self) -> caf::behavior {
            self->set_down_handler([this](caf::down_msg&) { m_countdown.hit(); });
            return {[this, self](go_atom) {
                for (int64_t i = 0; i < m_batch; ++i) {
                    auto child = self->spawn([](caf::event_based_actor*) -> caf::behavior {
                        return {[](test_atom, int64_t) {}};
                    });
                    self->monitor(child);
                    self->send_exit(child, caf::exit_reason::user_shutdown);
                }
            }};
        });
    }
    ~PeerChurn() { caf::anon_send_exit(m_parent, caf::exit_reason::user_shutdown); }

    double run() {
        m_countdown.arm(m_batch);
        auto start = Clock::now();
        caf::anon_send(m_parent, go_atom::value);
        m_countdown.wait();
        return secondsSince(start);
    }

private:
    int64_t m_batch;
    Countdown m_countdown;
    caf::actor m_parent;
};

QueuedMemory peerQueuedMemory(caf::actor_system& system, int64_t count) {
    Countdown countdown;
    Gate gate;
    auto actor = system.spawn([&](caf::event_based_actor*) -> caf::behavior {
        Gate* first = &gate;
        return {[&countdown, first](test_atom, int64_t) mutable {
            if (first) std::exchange(first, nullptr)->pass();
            countdown.hit();
        }};
    });
    countdown.arm(count + 1);
    caf::anon_send(actor, test_atom::value, int64_t{0});
    int64_t before = heapInUse();
    auto start = Clock::now();
    for (int64_t i = 0; i < count; ++i) caf::anon_send(actor, test_atom::value, i);
    QueuedMemory result;
    result.enqueueSeconds = secondsSince(start);
    result.bytesPerMessage = static_cast<double>(heapInUse() - before) / static_cast<double>(count);
    gate.open();
    countdown.wait();
    caf::anon_send_exit(actor, caf::exit_reason::user_shutdown);
    return result;
}

// Workloads whose name holds this text run; empty: all.
std::string g_only;
bool selected(const std::string& name) { return name.find(g_only) != std::string::npos; }

// Runs both sides `rounds` times, alternating which goes first.
void compare(const std::string& name, int rounds, double items, const std::function<double()>& ours,
             const std::function<double()>& peer) {
    if (!selected(name)) return;
    std::vector<double> oursTimes, peerTimes;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            oursTimes.push_back(ours());
            peerTimes.push_back(peer());
        } else {
            peerTimes.push_back(peer());
            oursTimes.push_back(ours());
        }
    }
    double oursRate = items / median(oursTimes) / 1e6;
    double peerRate = items / median(peerTimes) / 1e6;
    std::printf("| %-52s | %8.2f M/s | %8.2f M/s | %5.2fx |\n", name.c_str(), oursRate, peerRate, oursRate / peerRate);
    std::fflush(stdout);
}

const char* variantName(Build build, Route route) {
    if (build == Build::Shared) return route == Route::Raw ? "shared message, raw receive" : "shared message, handlers";
    return route == Route::Raw ? "new message per send, raw receive" : "new message per send, handlers";
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (argc > 2) g_only = argv[2];
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    ensureSystem();
    caf::actor_system_config config;
    config.set("scheduler.max-threads", threads);
    caf::actor_system peer{config};
    caf::actor_system_config oneThreadConfig;
    oneThreadConfig.set("scheduler.max-threads", 1);
    caf::actor_system peerOneThread{oneThreadConfig};

    std::printf("%d processors, %d alternated rounds, medians; ratio = this runtime's rate / the peer's\n\n",
                threads, rounds);
    std::printf("| %-52s | %12s | %12s | %6s |\n", "workload", "Kesto", "CAF", "ratio");
    std::printf("|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(8, '-').c_str());

    // Spawning first: its first batch is each runtime's cold one.
    if (selected("spawn + stop 20,000 children")) {
        const int64_t batch = 20000;
        KestoChurn ours(batch);
        PeerChurn theirs(peer, batch);
        double oursCold = ours.run();
        double peerCold = theirs.run();
        std::printf("| %-52s | %8.3f M/s | %8.3f M/s | %5.2fx |\n", "spawn + stop 20,000 children, first batch",
                    batch / oursCold / 1e6, batch / peerCold / 1e6, peerCold / oursCold);
        compare("spawn + stop 20,000 children, warm", rounds, batch, [&] { return ours.run(); },
                [&] { return theirs.run(); });
    }
    for (Build build : {Build::Shared, Build::PerSend}) {
        for (Route route : {Route::Raw, Route::Handlers}) {
            const int64_t messages = 100000;
            KestoFanIn ours(1, build, route);
            PeerFanIn theirs(peer, 1, build);
            compare(std::string("1 producer -> 1 actor, ") + variantName(build, route), rounds, messages,
                    [&] { return ours.run(messages); }, [&] { return theirs.run(messages); });
        }
    }
    for (Build build : {Build::Shared, Build::PerSend}) {
        for (Route route : {Route::Raw, Route::Handlers}) {
            const int64_t perProducer = 125000;
            KestoFanIn ours(8, build, route);
            PeerFanIn theirs(peer, 8, build);
            compare(std::string("8 producers -> 1 actor, ") + variantName(build, route), rounds, 8 * perProducer,
                    [&] { return ours.run(perProducer); }, [&] { return theirs.run(perProducer); });
        }
    }
    for (Build build : {Build::Shared, Build::PerSend}) {
        for (Route route : {Route::Raw, Route::Handlers}) {
            const int64_t trips = 100000;
            KestoPingPong ours(build, route);
            PeerPingPong theirs(peerOneThread, build);
            compare(std::string("ping-pong, one thread, ") + variantName(build, route), rounds, trips,
                    [&] { return ours.run(trips); }, [&] { return theirs.run(trips); });
        }
    }
    if (selected("1,000,000 new messages queued")) {
        const int64_t count = 1000000;
        // Given back to the system, the pages freed at the top of the heap are
        // faulted in again, cleared, by the next round, at several times the
        // cost of building the messages; whether that happens to one side
        // depends on what the other left above it. The first round is timed
        // apart: run alone it is on pages new to the process, after the other
        // workloads partly on what they left. The heap then keeps what it
        // frees, and the later rounds compare both sides on pages they have
        // used before.
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        QueuedMemory oursFirst = kestoQueuedMemory(count);
        QueuedMemory peerFirst = peerQueuedMemory(peer, count);
        std::vector<double> oursBytes{oursFirst.bytesPerMessage}, peerBytes{peerFirst.bytesPerMessage};
        std::vector<double> oursSeconds, peerSeconds;
        for (int round = 1; round < std::max(rounds, 3); ++round) {
            QueuedMemory ours, theirs;
            if (round % 2 == 0) {
                ours = kestoQueuedMemory(count);
                theirs = peerQueuedMemory(peer, count);
            } else {
                theirs = peerQueuedMemory(peer, count);
                ours = kestoQueuedMemory(count);
            }
            oursBytes.push_back(ours.bytesPerMessage);
            peerBytes.push_back(theirs.bytesPerMessage);
            oursSeconds.push_back(ours.enqueueSeconds);
            peerSeconds.push_back(theirs.enqueueSeconds);
        }
        std::printf("\n1,000,000 new messages queued behind a busy actor: Kesto %.0f B, CAF %.0f B per message "
                    "(memory ratio %.2fx)\n",
                    median(oursBytes), median(peerBytes), median(oursBytes) / median(peerBytes));
        std::printf("  enqueued in the first round: Kesto %.2f s, CAF %.2f s (rate ratio %.2fx)\n",
                    oursFirst.enqueueSeconds, peerFirst.enqueueSeconds,
                    peerFirst.enqueueSeconds / oursFirst.enqueueSeconds);
        std::printf("  enqueued on pages used before: Kesto %.3f s, CAF %.3f s (rate ratio %.2fx, median of %zu)\n",
                    median(oursSeconds), median(peerSeconds), median(peerSeconds) / median(oursSeconds),
                    oursSeconds.size());
    }
    shutdownActorSystem();
    awaitActorSystem();
    return 0;
}
