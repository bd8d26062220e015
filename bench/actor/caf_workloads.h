#pragma once
// The peer runtime's (the C++ Actor Framework's) counterparts of the actor
// workloads in kesto_workloads.h: the same messages, counts and shapes, each
// on the actor system it is given, so that one workload runs under either of
// the peer's scheduling policies.

#include <caf/all.hpp>
#include <caf/policy/work_sharing.hpp>
#include <caf/policy/work_stealing.hpp>
#include <caf/scheduler/coordinator.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kesto_workloads.h"

namespace kestobench {

// The peer schedules by work stealing unless told to share one queue; both
// are measured, so that no figure rests on the policy that suits the peer
// less.
enum class PeerPolicy { Stealing, Sharing };

inline const char* policyName(PeerPolicy policy) {
    return policy == PeerPolicy::Stealing ? "stealing" : "sharing";
}

// One actor system of the peer with its scheduler's policy and thread count.
// The peer takes a policy name it does not know for its default, so the
// scheduler it built is checked rather than trusted.
class PeerRuntime {
public:
    PeerRuntime(PeerPolicy policy, int threads) : m_system(configure(m_config, policy, threads)) {
        auto& scheduler = m_system.scheduler();
        bool matches = policy == PeerPolicy::Stealing
                           ? dynamic_cast<caf::scheduler::coordinator<caf::policy::work_stealing>*>(&scheduler) != nullptr
                           : dynamic_cast<caf::scheduler::coordinator<caf::policy::work_sharing>*>(&scheduler) != nullptr;
        if (!matches) {
            std::fprintf(stderr, "the peer did not take the %s scheduler policy\n", policyName(policy));
            std::exit(2);
        }
    }

    caf::actor_system& system() { return m_system; }

private:
    static caf::actor_system_config& configure(caf::actor_system_config& config, PeerPolicy policy, int threads) {
        config.set("scheduler.policy", policy == PeerPolicy::Stealing ? caf::atom("stealing") : caf::atom("sharing"));
        config.set("scheduler.max-threads", threads);
        return config;
    }

    caf::actor_system_config m_config;
    caf::actor_system m_system;
};

using test_atom = caf::atom_constant<caf::atom("test")>;
using go_atom = caf::atom_constant<caf::atom("go")>;

// The peer's counterpart of the test message: an atom and a value.
inline caf::message peerPayload() { return caf::make_message(test_atom::value, int64_t{1}); }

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

inline QueuedMemory peerQueuedMemory(caf::actor_system& system, int64_t count) {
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

}  // namespace kestobench
