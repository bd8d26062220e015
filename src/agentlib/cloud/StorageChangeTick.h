#pragma once
// A periodic check whose answer can only change with the configuration
// storages (the agent id the agent-control channel was opened with). At each
// period the timer thread compares the storages' change count with the one
// of the last check and tells the actor the check message only when it moved.
// A process at rest thus wakes no dispatcher thread every period for a check
// that would find nothing, and a change is still seen within one period.

#include <cstdint>
#include <memory>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Message.h"
#include "agentlib/actor/SystemTimer.h"

class StorageChangeTick : public TimerTask, public std::enable_shared_from_this<StorageChangeTick> {
public:
    // First look after `periodMs`, against `seenChanges`: the change count
    // read before the actor's own read of what the check compares.
    // Nothing (an empty pointer) without a running timer.
    static std::shared_ptr<StorageChangeTick> start(const ActorRef& target, MessagePtr check, int64_t periodMs,
                                                    uint64_t seenChanges);

    StorageChangeTick(const ActorRef& target, MessagePtr check, int64_t periodMs, uint64_t seenChanges,
                      uint64_t timerGeneration);
    void run() override;

private:
    WeakActorRef m_target;
    MessagePtr m_check;
    int64_t m_periodMs;
    // Touched only by the timer thread once started.
    uint64_t m_seenChanges;
    // A timer cancel (the actor system stopping) ends the chain.
    uint64_t m_timerGeneration;
};
