#include "agentlib/cloud/StorageChangeTick.h"

#include <utility>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Storage.h"

std::shared_ptr<StorageChangeTick> StorageChangeTick::start(const ActorRef& target, MessagePtr check,
                                                            int64_t periodMs, uint64_t seenChanges) {
    SystemTimer* timer = ActorCell::timer();
    if (!timer || !target) return nullptr;
    auto tick = std::make_shared<StorageChangeTick>(target, std::move(check), periodMs, seenChanges,
                                                    timer->generation());
    timer->scheduleAfterMs(tick, periodMs);
    return tick;
}

StorageChangeTick::StorageChangeTick(const ActorRef& target, MessagePtr check, int64_t periodMs,
                                     uint64_t seenChanges, uint64_t timerGeneration)
    : m_target(target),
      m_check(std::move(check)),
      m_periodMs(periodMs),
      m_seenChanges(seenChanges),
      m_timerGeneration(timerGeneration) {}

void StorageChangeTick::run() {
    SystemTimer* timer = ActorCell::timer();
    if (!timer || timer->generation() != m_timerGeneration) return;
    ActorRef target = m_target.lock();
    if (!target) return;
    // The count moves after each change is in place: a check told now reads
    // at least what was counted here.
    const uint64_t changes = Storage::changeCount();
    if (changes != m_seenChanges) {
        m_seenChanges = changes;
        target->tell(target, m_check);
    }
    timer->scheduleAfterMs(shared_from_this(), m_periodMs);
}
