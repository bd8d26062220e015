#pragma once
// A periodic check whose answer can only change with the configuration
// storages (the agent id the agent-control channel was opened with). The
// check is told one period after a storage change, and only then: every
// change notes itself (Storage::noteChange), and a tick that is not already
// waiting for its period is put on the timer by the change itself. A process
// at rest thus wakes no thread at all for a check that would find the same
// answer, and a change is still seen within one period, as a look every
// period would see it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Message.h"
#include "agentlib/actor/SystemTimer.h"

class StorageChangeTick : public TimerTask, public std::enable_shared_from_this<StorageChangeTick> {
public:
    // `seenChanges`: the change count read before the actor's own read of
    // what the check compares; a change since then is told one period on.
    // Nothing (an empty pointer) without a running timer. The chain ends with
    // the actor, a cancel of the returned tick, or a cancel of the timer.
    static std::shared_ptr<StorageChangeTick> start(const ActorRef& target, MessagePtr check, int64_t periodMs,
                                                    uint64_t seenChanges);

    StorageChangeTick(const ActorRef& target, MessagePtr check, int64_t periodMs, uint64_t seenChanges,
                      SystemTimer* timer);
    void run() override;

private:
    // Puts the tick on the timer unless it is there already.
    void arm();
    // Whether the tick belongs to the running timer and its actor lives.
    bool live() const;
    static void storageChanged();

    WeakActorRef m_target;
    MessagePtr m_check;
    int64_t m_periodMs;
    // Touched only by the timer thread once started.
    uint64_t m_seenChanges;
    SystemTimer* m_timer;
    // A timer cancel (the actor system stopping) ends the chain.
    uint64_t m_timerGeneration;
    std::atomic<bool> m_armed{false};
};
