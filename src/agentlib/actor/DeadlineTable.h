#pragma once
// Timeout failures told to actors at a deadline unless withdrawn first: the
// promise workers' own timeouts and the waits of Future::result. The timer
// cannot withdraw a task (a cancelled task stays queued until its due time),
// so one task per ask would keep memory for the whole timeout after every
// reply. Instead the table keeps the pending deadlines and at most one timer
// task, due at the earliest of them; withdrawing an entry frees it at once.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agentlib/actor/ActorRef.h"

class SystemTimer;

class DeadlineTable {
public:
    // Identifies an entry; a default key names none.
    struct Key {
        int64_t dueUs = 0;
        uint64_t sequence = 0;
        bool valid() const { return sequence != 0; }
        bool operator<(const Key& other) const {
            return dueUs != other.dueUs ? dueUs < other.dueUs : sequence < other.sequence;
        }
    };

    static DeadlineTable& instance();

    // Tells `target` a FailureMessage with `text` (sender `sender`) once
    // `delayMs` passed on the actor system's timer. Without a running timer
    // nothing is armed and the key is invalid.
    Key add(const ActorRef& target, const ActorRef& sender, std::string text, int64_t delayMs);
    // Withdraws an entry that has not fired; any thread.
    void remove(const Key& key);

    // Entries waiting.
    size_t size();

private:
    class Task;
    struct Entry {
        WeakActorRef target;
        WeakActorRef sender;
        std::string text;
    };

    DeadlineTable() = default;
    void armLocked(SystemTimer* timer);
    void fire(Task* task, SystemTimer* timer);

    std::mutex m_lock;
    std::map<Key, Entry> m_entries;
    uint64_t m_sequence = 0;
    // The one scheduled task; it expires when the timer drops it (a system
    // stop cancels every pending task).
    std::weak_ptr<Task> m_task;
    SystemTimer* m_taskTimer = nullptr;
    int64_t m_taskDueUs = 0;
};
