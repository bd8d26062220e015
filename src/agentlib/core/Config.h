#pragma once
// The configuration as components see it: one storage (usually a StorageMap of
// layers) behind the process-wide configuration lock. The process-wide Config
// serves threads that run no actor; each actor cell holds its own Config that
// starts out sharing its creator's storage.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
    void load() override;
    // False when no layer holds the key; never throws for a missing key, so
    // it suits lookups made on every log line.
    bool tryGetString(const std::string& key, std::string& out) override;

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
    std::shared_ptr<Storage> m_storage;
};

// The running actor's Config, or the process-wide one on other threads.
Config& config();

// Written as decimal text.
void setConfigInt(const std::string& key, int32_t value);
int32_t getConfigInt(const std::string& key);
// For optional switches and limits read on busy paths: the integer value, or
// `fallback` when no layer holds the key or its value is not an integer.
// Never throws.
int32_t getConfigIntOr(const std::string& key, int32_t fallback);
// Reads and writes under one hold of the lock, so concurrent counters lose no
// increment; stops at the largest 32-bit value.
void incrementConfigInt(const std::string& key);
