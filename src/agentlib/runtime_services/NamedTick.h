#pragma once
// Timer ticks known by name. A tick is one process-wide message that its
// actor kind tells itself later and recognises by identity
// (`message == tick()` in receiveSingleton), so every sender and receiver
// of a tick must use the same instance: declare each tick once, as a
// `NamedTick` (or `PeriodicTick`) constant, a static member of its actor
// kind or, where a folder's actors share a list, in the folder's tick header.
//
// The constants are initialised at compile time, so they may be used from
// any static initialiser; the message is made on first use and never
// destroyed, since a tick may still sit in the timer while the process exits.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "agentlib/actor/Message.h"

class NamedTick {
public:
    constexpr explicit NamedTick(const char* name) : m_name(name) {}
    NamedTick(const NamedTick&) = delete;
    NamedTick& operator=(const NamedTick&) = delete;

    // The tick's one message.
    const MessagePtr& operator()() const;
    const char* name() const { return m_name; }

private:
    const char* m_name;
    mutable std::once_flag m_made;
    mutable const MessagePtr* m_message = nullptr;
};

// A tick that its actor tells itself again each time it came: after the
// period of a configuration key, read anew at every round (a changed key
// takes effect at the next one), or `defaultMs` when no layer holds it.
// The key and its default are written here once, for the start and every
// re-arm alike.
class PeriodicTick : public NamedTick {
public:
    constexpr PeriodicTick(const char* name, const char* periodKey, int32_t defaultMs)
        : NamedTick(name), m_periodKey(periodKey), m_defaultMs(defaultMs) {}

    int32_t periodMs() const;
    const char* periodKey() const { return m_periodKey; }
    // Tells the tick to the running actor, from itself, after one period.
    void scheduleOnSelf() const;

private:
    const char* m_periodKey;
    int32_t m_defaultMs;
};

// An actor kind's periodic ticks with the handler each runs, in one table
// (a static member of the actor, so the handlers may be private): the
// actor arms them all at start and hands every tick to `runRound`.
template <class Owner>
struct PeriodicRound {
    const PeriodicTick& tick;
    void (Owner::*run)();
};

template <class Owner, size_t N>
void armRounds(const PeriodicRound<Owner> (&rounds)[N]) {
    for (const PeriodicRound<Owner>& round : rounds) round.tick.scheduleOnSelf();
}

// When `message` is one of the ticks: runs its handler, arms its next round
// and returns true.
template <class Owner, size_t N>
bool runRound(Owner& owner, const PeriodicRound<Owner> (&rounds)[N], const std::shared_ptr<Message const>& message) {
    for (const PeriodicRound<Owner>& round : rounds) {
        if (message != round.tick()) continue;
        (owner.*round.run)();
        round.tick.scheduleOnSelf();
        return true;
    }
    return false;
}
