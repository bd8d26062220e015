#pragma once
// The set of cells alive in the process: its count, waits for the count to
// fall, and a view of every cell for the actor table. Cells are made and
// destroyed by every thread at a high rate (a session and its workers per
// request), so the set is split into shards, each with its own lock, and a
// cell is linked into its shard through an entry it carries itself: adding
// and removing a cell takes one rarely contended lock and allocates nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class ActorCell;

class LiveCells {
public:
    // Kept inside the cell; touched only under its shard's lock.
    struct Entry {
        ActorCell* cell = nullptr;
        Entry* prev = nullptr;
        Entry* next = nullptr;
        uint32_t shard = 0;
    };

    // Links the cell in, in the shard of the calling thread.
    static void add(Entry& entry, ActorCell* cell);
    static void remove(Entry& entry);

    static size_t count();
    // Waits until at most `count` cells are alive; false when `timeout` passed first.
    static bool waitForCount(size_t count, std::chrono::milliseconds timeout);

    // Every live cell, ordered by address; no cell of the view goes away
    // while the view exists (it holds every shard's lock, so a cell being
    // destroyed waits, and no cell may be made or destroyed by the holder).
    class View {
    public:
        View();
        ~View();
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        const std::vector<ActorCell*>& cells() const { return m_cells; }
        bool contains(const ActorCell* cell) const;

    private:
        std::vector<ActorCell*> m_cells;
    };
};
