#include "agentlib/cloud/StorageChangeTick.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Storage.h"

namespace {

// Every tick of the process, whether on the timer or waiting for a change.
// Never destroyed: a storage may change while static destructors run.
struct Ticks {
    std::mutex lock;
    std::vector<std::weak_ptr<StorageChangeTick>> all;
};
Ticks& ticks() {
    static auto* registry = new Ticks();
    return *registry;
}

}  // namespace

std::shared_ptr<StorageChangeTick> StorageChangeTick::start(const ActorRef& target, MessagePtr check,
                                                            int64_t periodMs, uint64_t seenChanges) {
    SystemTimer* timer = ActorCell::timer();
    if (!timer || !target) return nullptr;
    static std::once_flag hooked;
    std::call_once(hooked, [] { Storage::setChangeHook(&StorageChangeTick::storageChanged); });
    auto tick = std::make_shared<StorageChangeTick>(target, std::move(check), periodMs, seenChanges, timer);
    {
        Ticks& registry = ticks();
        std::lock_guard<std::mutex> guard(registry.lock);
        registry.all.push_back(tick);
    }
    // A change between the actor's read and this start is told one period on.
    if (Storage::changeCount() != seenChanges) tick->arm();
    return tick;
}

StorageChangeTick::StorageChangeTick(const ActorRef& target, MessagePtr check, int64_t periodMs,
                                     uint64_t seenChanges, SystemTimer* timer)
    : m_target(target),
      m_check(std::move(check)),
      m_periodMs(periodMs),
      m_seenChanges(seenChanges),
      m_timer(timer),
      m_timerGeneration(timer->generation()) {}

bool StorageChangeTick::live() const {
    return !cancelled() && ActorCell::timer() == m_timer && m_timer->generation() == m_timerGeneration &&
           !m_target.expired();
}

void StorageChangeTick::arm() {
    if (m_armed.exchange(true)) return;
    m_timer->scheduleAfterMs(shared_from_this(), m_periodMs);
}

void StorageChangeTick::storageChanged() {
    // The count was raised before this call. Either run's exchange comes
    // after arm's in the flag's order and so sees the raised count, or arm
    // finds the tick off the timer and puts it back.
    std::vector<std::shared_ptr<StorageChangeTick>> armed;
    {
        Ticks& registry = ticks();
        std::lock_guard<std::mutex> guard(registry.lock);
        auto& all = registry.all;
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](const std::weak_ptr<StorageChangeTick>& weak) {
                                     auto tick = weak.lock();
                                     if (!tick || !tick->live()) return true;
                                     armed.push_back(std::move(tick));
                                     return false;
                                 }),
                  all.end());
        for (const auto& tick : armed) tick->arm();
    }
    // The last references may go here, outside the registry's lock.
}

void StorageChangeTick::run() {
    if (!live()) return;
    ActorRef target = m_target.lock();
    if (!target) return;
    // Off the timer before the count is read: a change noted after this
    // point puts the tick back on the timer, one noted before it is told now.
    // An exchange, not a store: reading a later arm's write acquires the
    // count that change raised before it.
    m_armed.exchange(false, std::memory_order_acq_rel);
    const uint64_t changes = Storage::changeCount();
    if (changes != m_seenChanges) {
        m_seenChanges = changes;
        target->tell(target, m_check);
    }
}
