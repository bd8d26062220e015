#include "agentlib/core/StorageVolatile.h"

#include "agentlib/core/StorageException.h"

#include <mutex>

StorageVolatile::StorageVolatile() : m_maps(1) {}

StorageVolatile::StorageVolatile(Values values) {
    m_maps.push_back(std::move(values));
}

bool StorageVolatile::tryGetString(const std::string& key, std::string& out) {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    for (const auto& values : m_maps) {
        auto it = values.find(key);
        if (it != values.end()) {
            out = it->second;
            return true;
        }
    }
    return false;
}

std::string StorageVolatile::getString(const std::string& key) {
    std::string value;
    if (!tryGetString(key, value)) {
        throw StorageException("No value for " + key);
    }
    return value;
}

void StorageVolatile::set(const std::string& key, const std::string& value) {
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_maps.front()[key] = value;
    }
    noteChange();
}

void StorageVolatile::forEachKey(const std::function<void(const std::string&)>& fn) {
    // A copy, so that fn may use this storage.
    std::vector<Values> snapshot;
    {
        std::shared_lock<std::shared_mutex> guard(m_lock);
        snapshot = m_maps;
    }
    for (const Values& values : snapshot) {
        for (const auto& entry : values) {
            fn(entry.first);
        }
    }
}

void StorageVolatile::addMap(Values values) {
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_maps.push_back(std::move(values));
    }
    noteChange();
}
