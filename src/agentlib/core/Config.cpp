#include "agentlib/core/Config.h"

#include <array>
#include <limits>
#include <mutex>
#include <vector>

#include "agentlib/core/CurrentActor.h"
#include "agentlib/core/StorageException.h"
#include "agentlib/core/StorageMap.h"

namespace {

// Recent snapshots, one per storage: the Configs of all actors share a
// handful of storages, and each such storage is flattened once per change,
// not once per actor. Guarded by the configuration lock.
// The snapshots this thread read last (a thread serves actors of a few
// storages at the most).
thread_local std::array<std::shared_ptr<const void>, 4> t_heldSnapshots;
thread_local std::size_t t_nextHeld = 0;

std::vector<std::shared_ptr<const void>>& recentSnapshots() {
    static auto* recent = new std::vector<std::shared_ptr<const void>>();
    return *recent;
}

// The recent snapshots as readers without the lock see them: a thread that
// has not held a snapshot yet finds it here instead of waiting for the lock.
// A small lock of its own rather than std::atomic<std::shared_ptr>: the
// library's atomic keeps its lock in a pointer bit, which ThreadSanitizer
// cannot see, and a reader takes this only once per snapshot and thread.
using Published = std::vector<std::shared_ptr<const void>>;
struct PublishedSnapshots {
    std::mutex lock;
    std::shared_ptr<const Published> list;
};
PublishedSnapshots& publishedSnapshots() {
    static auto* published = new PublishedSnapshots();
    return *published;
}

std::shared_ptr<const Published> loadPublished() {
    PublishedSnapshots& published = publishedSnapshots();
    std::lock_guard guard(published.lock);
    return published.list;
}

// Under the lock, whenever the recent snapshots change.
void publishRecent() {
    auto list = std::make_shared<const Published>(recentSnapshots());
    PublishedSnapshots& published = publishedSnapshots();
    std::lock_guard guard(published.lock);
    published.list.swap(list);
}

void holdSnapshot(const std::shared_ptr<const void>& snapshot) {
    for (const auto& entry : t_heldSnapshots) {
        if (entry.get() == snapshot.get()) return;
    }
    t_heldSnapshots[t_nextHeld] = snapshot;
    t_nextHeld = (t_nextHeld + 1) % t_heldSnapshots.size();
}

Storage& held(const std::shared_ptr<Storage>& storage, const std::string& key) {
    if (!storage) {
        throw StorageException("No storage found for " + key);
    }
    return *storage;
}

}  // namespace

std::recursive_mutex& Config::mutex() {
    static auto* lock = new std::recursive_mutex;  // outlives every static user
    return *lock;
}

Config& Config::global() {
    static auto* processConfig = new Config;  // outlives every static user
    return *processConfig;
}

Config::Config(const Config& other) : Storage() {
    std::lock_guard guard(mutex());
    m_storage = other.m_storage;
    m_snapshot = other.m_snapshot;
    m_current.store(m_snapshot.get(), std::memory_order_release);
}

Config& Config::operator=(const Config& other) {
    std::lock_guard guard(mutex());
    m_storage = other.m_storage;
    m_snapshot = other.m_snapshot;
    m_current.store(m_snapshot.get(), std::memory_order_release);
    return *this;
}

void Config::changed() {
    noteChange();
    recentSnapshots().clear();
    publishRecent();
}

const Config::Snapshot* Config::currentSnapshot() {
    const Snapshot* current = m_current.load(std::memory_order_acquire);
    if (current) {
        for (const auto& held : t_heldSnapshots) {
            // Held by this thread, so alive while it is read.
            if (held.get() == current) {
                if (current->generation == changeCount()) return current;
                current = nullptr;
                break;
            }
        }
    }
    if (current) {
        // Another thread built it: alive while the published list is held.
        std::shared_ptr<const Published> published = loadPublished();
        if (published) {
            for (const auto& entry : *published) {
                if (entry.get() == current && current->generation == changeCount()) {
                    holdSnapshot(entry);
                    return current;
                }
            }
        }
    }
    std::lock_guard guard(mutex());
    SnapshotPtr snapshot = snapshotLocked();
    holdSnapshot(snapshot);
    return snapshot.get();
}

Config::SnapshotPtr Config::snapshotLocked() {
    const uint64_t generation = changeCount();
    if (m_snapshot && m_snapshot->generation == generation && m_snapshot->storage == m_storage.get()) {
        return m_snapshot;
    }
    auto& recent = recentSnapshots();
    for (const auto& entry : recent) {
        auto shared = std::static_pointer_cast<const Snapshot>(entry);
        if (shared->generation == generation && shared->storage == m_storage.get()) {
            m_snapshot = shared;
            m_current.store(shared.get(), std::memory_order_release);
            return shared;
        }
    }
    auto built = std::make_shared<Snapshot>();
    built->generation = generation;
    built->storage = m_storage.get();
    if (m_storage) {
        Storage& storage = *m_storage;
        storage.forEachKey([&](const std::string& key) {
            std::string value;
            if (storage.tryGetString(key, value)) built->values.insert_or_assign(key, std::move(value));
        });
    }
    SnapshotPtr published = std::move(built);
    std::erase_if(recent, [generation](const std::shared_ptr<const void>& entry) {
        return std::static_pointer_cast<const Snapshot>(entry)->generation != generation;
    });
    recent.push_back(published);
    publishRecent();
    m_snapshot = published;
    m_current.store(published.get(), std::memory_order_release);
    return published;
}

std::string Config::getString(const std::string& key) {
    std::lock_guard guard(mutex());
    return held(m_storage, key).getString(key);
}

int32_t Config::getInt(const std::string& key) {
    std::lock_guard guard(mutex());
    return held(m_storage, key).getInt(key);
}

void Config::set(const std::string& key, const std::string& value) {
    std::lock_guard guard(mutex());
    // A write that fails half-way may still have changed what the layer holds.
    struct Changed {
        ~Changed() { Config::changed(); }
    } changedOnExit;
    held(m_storage, key).set(key, value);
}

void Config::forEachKey(const std::function<void(const std::string&)>& fn) {
    std::lock_guard guard(mutex());
    if (m_storage) {
        m_storage->forEachKey(fn);
    }
}

void Config::load() {
    std::shared_ptr<Storage> storage;
    {
        std::lock_guard guard(mutex());
        storage = m_storage;
    }
    if (!storage) return;
    // Readers keep going on the old values while the files are read.
    std::function<void()> apply = storage->prepareLoad();
    std::lock_guard guard(mutex());
    struct Changed {
        ~Changed() { Config::changed(); }
    } changedOnExit;
    apply();
}

bool Config::tryGetString(const std::string& key, std::string& out) { return findValue(key, out); }

bool Config::findValue(std::string_view key, std::string& out) {
    const Snapshot* snapshot = currentSnapshot();
    auto it = snapshot->values.find(key);
    if (it == snapshot->values.end()) return false;
    out = it->second;
    return true;
}

void Config::addStorage(std::shared_ptr<Storage> storage) {
    // Built under the lock: the held storage may be shared with other Configs
    // whose readers (or a reload) could otherwise change it while its keys are
    // enumerated here.
    std::lock_guard guard(mutex());
    changed();
    if (!m_storage) {
        m_storage = std::move(storage);
        return;
    }
    auto layered = std::make_shared<StorageMap>();
    layered->buildMap(m_storage);
    layered->buildMap(storage);
    m_storage = std::move(layered);
}

std::shared_ptr<Storage> Config::storage() const {
    std::lock_guard guard(mutex());
    return m_storage;
}

void Config::reset() {
    std::lock_guard guard(mutex());
    changed();
    m_storage.reset();
}

Config& config() {
    Config* actorConfig = currentActorConfig();
    return actorConfig ? *actorConfig : Config::global();
}

void setConfigInt(const std::string& key, int32_t value) {
    config().set(key, std::to_string(value));
}

int32_t getConfigInt(const std::string& key) {
    return config().getInt(key);
}

int32_t getConfigIntOr(std::string_view key, int32_t fallback) {
    std::string text;
    try {
        if (!config().findValue(key, text)) return fallback;
        return Storage::parseInt(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

std::string getConfigStringOr(const std::string& key, const std::string& fallback) {
    std::string text;
    try {
        return config().tryGetString(key, text) ? text : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

bool simulatedBehavior() { return getConfigStringOr("com.kesto.agent.behavior") == "simulated"; }

void incrementConfigInt(const std::string& key) {
    Config& target = config();
    std::lock_guard guard(Config::mutex());
    const int32_t current = target.getInt(key);
    if (current < std::numeric_limits<int32_t>::max()) {
        target.set(key, std::to_string(current + 1));
    }
}
