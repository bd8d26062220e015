#include "service/PrimaryStorageMap.h"

#include "agentlib/core/StorageException.h"

PrimaryStorageMap::PrimaryStorageMap(const std::vector<std::shared_ptr<Storage>>& layers,
                                     std::shared_ptr<Storage> primary)
    : StorageMap(layers), m_primary(std::move(primary)) {}

bool PrimaryStorageMap::routedByLayers(const std::string& key) {
    try {
        StorageMap::storageFor(key);
        return true;
    } catch (const StorageException&) {
        return false;
    }
}

std::shared_ptr<Storage> PrimaryStorageMap::storageFor(const std::string& key) {
    if (m_primaryKeys.count(key) != 0) return m_primary;
    return StorageMap::storageFor(key);
}

std::string PrimaryStorageMap::getString(const std::string& key) {
    if (m_primaryKeys.count(key) != 0) return m_primary->getString(key);
    return StorageMap::getString(key);
}

int32_t PrimaryStorageMap::getInt(const std::string& key) {
    if (m_primaryKeys.count(key) != 0) return m_primary->getInt(key);
    return StorageMap::getInt(key);
}

bool PrimaryStorageMap::tryGetString(const std::string& key, std::string& out) {
    if (m_primaryKeys.count(key) != 0) return m_primary->tryGetString(key, out);
    return StorageMap::tryGetString(key, out);
}

void PrimaryStorageMap::set(const std::string& key, const std::string& value) {
    if (m_primaryKeys.count(key) != 0 || (m_primary && !routedByLayers(key))) {
        m_primary->set(key, value);
        m_primaryKeys.insert(key);
        noteChange();
        return;
    }
    StorageMap::set(key, value);
}

void PrimaryStorageMap::forEachKey(const std::function<void(const std::string&)>& fn) {
    std::set<std::string> keys(m_primaryKeys);
    StorageMap::forEachKey([&keys](const std::string& key) { keys.insert(key); });
    for (const auto& key : keys) fn(key);
}

void PrimaryStorageMap::load() {
    prepareLoad()();
}

std::function<void()> PrimaryStorageMap::prepareLoad() {
    return [this, apply = StorageMap::prepareLoad()] {
        apply();
        forgetRoutedPrimaryKeys();
    };
}

void PrimaryStorageMap::forgetRoutedPrimaryKeys() {
    // Once the primary layer lists a key itself the layers route it; keep
    // only what they still do not know.
    for (auto it = m_primaryKeys.begin(); it != m_primaryKeys.end();) {
        it = routedByLayers(*it) ? m_primaryKeys.erase(it) : std::next(it);
    }
}
