#include "agentlib/actor/LiveCells.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

constexpr uint32_t kShards = 16;

struct alignas(64) Shard {
    std::mutex lock;
    LiveCells::Entry* first = nullptr;
};

// Never destroyed: cells may still go away while static destructors run.
Shard* shards() {
    static auto* all = new Shard[kShards];
    return all;
}

std::atomic<size_t> g_count{0};
// Waiters for the count: a cell's removal takes the lock only while some
// thread waits.
std::atomic<int> g_waiters{0};

struct CountWait {
    std::mutex lock;
    std::condition_variable fell;
};
// Never destroyed either: a thread that left its pool on its own may still
// end a cell while static destructors run at exit.
CountWait& countWait() {
    static auto* wait = new CountWait();
    return *wait;
}

std::atomic<uint32_t> g_nextShard{0};

// Each thread adds to a shard of its own (round robin over the threads), so
// two threads contend only when a cell made on one dies on the other.
uint32_t ownShard() {
    thread_local const uint32_t shard = g_nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

}  // namespace

void LiveCells::add(Entry& entry, ActorCell* cell) {
    entry.cell = cell;
    entry.shard = ownShard();
    Shard& shard = shards()[entry.shard];
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        entry.prev = nullptr;
        entry.next = shard.first;
        if (shard.first) shard.first->prev = &entry;
        shard.first = &entry;
    }
    g_count.fetch_add(1);
}

void LiveCells::remove(Entry& entry) {
    Shard& shard = shards()[entry.shard];
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        if (entry.prev) {
            entry.prev->next = entry.next;
        } else {
            shard.first = entry.next;
        }
        if (entry.next) entry.next->prev = entry.prev;
        entry.prev = entry.next = nullptr;
    }
    // Sequentially consistent with a waiter's count of itself and its look
    // at the count: either it sees this cell gone, or this thread sees it
    // waiting and wakes it.
    g_count.fetch_sub(1);
    if (g_waiters.load() > 0) {
        CountWait& wait = countWait();
        std::lock_guard<std::mutex> guard(wait.lock);
        wait.fell.notify_all();
    }
}

size_t LiveCells::count() { return g_count.load(); }

bool LiveCells::waitForCount(size_t count, std::chrono::milliseconds timeout) {
    CountWait& wait = countWait();
    std::unique_lock<std::mutex> lock(wait.lock);
    g_waiters.fetch_add(1);
    bool reached = wait.fell.wait_for(lock, timeout, [&] { return g_count.load() <= count; });
    g_waiters.fetch_sub(1);
    return reached;
}

LiveCells::View::View() {
    Shard* all = shards();
    // Always in shard order: two views never wait for each other.
    for (uint32_t i = 0; i < kShards; ++i) {
        all[i].lock.lock();
        for (Entry* entry = all[i].first; entry; entry = entry->next) m_cells.push_back(entry->cell);
    }
    std::sort(m_cells.begin(), m_cells.end());
}

LiveCells::View::~View() {
    Shard* all = shards();
    for (uint32_t i = kShards; i-- > 0;) all[i].lock.unlock();
}

bool LiveCells::View::contains(const ActorCell* cell) const {
    return std::binary_search(m_cells.begin(), m_cells.end(), cell);
}
