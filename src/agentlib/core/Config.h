#pragma once
// The configuration as components see it: one storage (usually a StorageMap of
// layers) behind the process-wide configuration lock. The process-wide Config
// serves threads that run no actor; each actor cell holds its own Config that
// starts out sharing its creator's storage.
//
// Lookups of optional keys (tryGetString, made on every log line) read an
// immutable snapshot of the layered values and take no lock; any change made
// through a Config (set, load, addStorage, reset) replaces the snapshots
// whole. A reload reads its files before it takes the lock (see load).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agentlib/core/Storage.h"

class Config : public Storage {
public:
    Config() = default;
    // A copy shares the storage until either side adds a layer.
    Config(const Config& other);
    Config& operator=(const Config& other);

    // Each takes the configuration lock for the whole call; exceptions pass
    // through unchanged. Reading or writing before any storage was added
    // fails with "No storage found for <key>".
    std::string getString(const std::string& key) override;
    int32_t getInt(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void forEachKey(const std::function<void(const std::string&)>& fn) override;
    // Reads the backing files of every layer without the lock (inside a
    // blocking section when an actor reloads), then swaps the new values in
    // under it.
    void load() override;
    // False when no layer holds the key; never throws for a missing key and
    // takes no lock (see above), so it suits lookups made on every log line.
    bool tryGetString(const std::string& key, std::string& out) override;
    // The same for a key given as any text (a literal builds no string).
    bool findValue(std::string_view key, std::string& out);

    // Holds the storage if none is held yet, else layers it above the held
    // one in a new StorageMap ([held, given]). Configs that shared the old
    // storage keep using it.
    virtual void addStorage(std::shared_ptr<Storage> storage);

    std::shared_ptr<Storage> storage() const;

    // The process-wide Config (never destroyed, so logging at exit still works).
    static Config& global();
    // Drops the held storage. For start-up code and tests only: everything
    // else adds layers.
    void reset();
    // The configuration lock, recursive: a forEachKey function may read the
    // configuration again on the same thread. A log channel's lock may be
    // taken while it is held, never the reverse.
    static std::recursive_mutex& mutex();

private:
    // The values of the held storage as one change left them.
    struct Snapshot {
        uint64_t generation = 0;
        const Storage* storage = nullptr;
        std::map<std::string, std::string, std::less<>> values;
    };
    using SnapshotPtr = std::shared_ptr<const Snapshot>;

    // The snapshot of the present generation. The calling thread keeps the
    // last few snapshots it used alive, so that the fast path (the held
    // snapshot is still current) touches no shared reference count.
    const Snapshot* currentSnapshot();
    // Under the lock: the held snapshot, rebuilt when out of date.
    SnapshotPtr snapshotLocked();
    // Under the lock, after any change: every snapshot is out of date.
    static void changed();

    std::shared_ptr<Storage> m_storage;
    SnapshotPtr m_snapshot;                           // under the lock
    std::atomic<const Snapshot*> m_current{nullptr};  // m_snapshot's object, for readers
};

// The running actor's Config, or the process-wide one on other threads.
Config& config();

// Written as decimal text.
void setConfigInt(const std::string& key, int32_t value);
int32_t getConfigInt(const std::string& key);
// For optional switches and limits read on busy paths: the integer value, or
// `fallback` when no layer holds the key or its value is not an integer.
// Never throws.
int32_t getConfigIntOr(std::string_view key, int32_t fallback);
// The text of an optional setting, or `fallback` when no layer holds it.
// Never throws.
std::string getConfigStringOr(const std::string& key, const std::string& fallback = "");
// True for a simulated installation ("com.kesto.agent.behavior" is
// "simulated"): its devices, interfaces and identity are played, not real.
bool simulatedBehavior();
// Reads and writes under one hold of the lock, so concurrent counters lose no
// increment; stops at the largest 32-bit value.
void incrementConfigInt(const std::string& key);
