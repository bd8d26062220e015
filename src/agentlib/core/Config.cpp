#include "agentlib/core/Config.h"

#include <limits>

#include "agentlib/core/CurrentActor.h"
#include "agentlib/core/StorageException.h"
#include "agentlib/core/StorageMap.h"

namespace {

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
}

Config& Config::operator=(const Config& other) {
    std::lock_guard guard(mutex());
    m_storage = other.m_storage;
    return *this;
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
    held(m_storage, key).set(key, value);
}

void Config::forEachKey(const std::function<void(const std::string&)>& fn) {
    std::lock_guard guard(mutex());
    if (m_storage) {
        m_storage->forEachKey(fn);
    }
}

void Config::load() {
    std::lock_guard guard(mutex());
    if (m_storage) {
        m_storage->load();
    }
}

bool Config::tryGetString(const std::string& key, std::string& out) {
    std::lock_guard guard(mutex());
    return m_storage && m_storage->tryGetString(key, out);
}

void Config::addStorage(std::shared_ptr<Storage> storage) {
    // Built under the lock: the held storage may be shared with other Configs
    // whose readers (or a reload) could otherwise change it while its keys are
    // enumerated here.
    std::lock_guard guard(mutex());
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

int32_t getConfigIntOr(const std::string& key, int32_t fallback) {
    std::string text;
    try {
        if (!config().tryGetString(key, text)) return fallback;
        return Storage::parseInt(text);
    } catch (const std::exception&) {
        return fallback;
    }
}

void incrementConfigInt(const std::string& key) {
    Config& target = config();
    std::lock_guard guard(Config::mutex());
    const int32_t current = target.getInt(key);
    if (current < std::numeric_limits<int32_t>::max()) {
        target.set(key, std::to_string(current + 1));
    }
}
