#include "agentlib/actor/DeadlineTable.h"

#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/SystemTimer.h"

class DeadlineTable::Task : public TimerTask {
public:
    Task(DeadlineTable& table, SystemTimer* timer) : m_table(table), m_timer(timer) {}
    void run() override { m_table.fire(this, m_timer); }

private:
    DeadlineTable& m_table;
    SystemTimer* m_timer;
};

DeadlineTable& DeadlineTable::instance() {
    // Never destroyed: timer tasks may still point at it while the process exits.
    static auto* table = new DeadlineTable();
    return *table;
}

DeadlineTable::Key DeadlineTable::add(const ActorRef& target, const ActorRef& sender, std::string text,
                                      int64_t delayMs) {
    SystemTimer* timer = ActorCell::timer();
    if (!timer || !target) return Key{};
    if (delayMs < 0) delayMs = 0;
    std::lock_guard<std::mutex> guard(m_lock);
    Key key{timer->nowUs() + delayMs * 1000, ++m_sequence};
    m_entries.emplace(key, Entry{target, sender, std::move(text)});
    armLocked(timer);
    return key;
}

void DeadlineTable::remove(const Key& key) {
    if (!key.valid()) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.erase(key);
    // The pending task stays: when it finds nothing due it re-arms for the
    // next entry or ends.
}

size_t DeadlineTable::size() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
}

void DeadlineTable::armLocked(SystemTimer* timer) {
    if (m_entries.empty()) return;
    const int64_t earliest = m_entries.begin()->first.dueUs;
    std::shared_ptr<Task> pending = m_task.lock();
    if (pending && m_taskTimer == timer && m_taskDueUs <= earliest) return;
    if (pending) pending->cancel();
    auto task = std::make_shared<Task>(*this, timer);
    m_task = task;
    m_taskTimer = timer;
    m_taskDueUs = earliest;
    timer->schedule(std::move(task), earliest);
}

void DeadlineTable::fire(Task* task, SystemTimer* timer) {
    std::vector<Entry> due;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_task.lock().get() == task) m_task.reset();
        const int64_t now = timer->nowUs();
        while (!m_entries.empty() && m_entries.begin()->first.dueUs <= now) {
            due.push_back(std::move(m_entries.begin()->second));
            m_entries.erase(m_entries.begin());
        }
        // Entries of a timer that was replaced are re-armed on the new one
        // by the next add; this task's timer is the live one here.
        if (ActorCell::timer() == timer) armLocked(timer);
    }
    for (Entry& entry : due) {
        if (ActorRef target = entry.target.lock()) {
            target->tell(entry.sender.lock(), std::make_shared<FailureMessage>(entry.text));
        }
    }
}
