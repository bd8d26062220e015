#include "agentlib/core/StorageVolatile.h"

#include "agentlib/core/StorageException.h"

StorageVolatile::StorageVolatile() : m_maps(1) {}

StorageVolatile::StorageVolatile(Values values) {
    m_maps.push_back(std::move(values));
}

bool StorageVolatile::tryGetString(const std::string& key, std::string& out) {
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
    m_maps.front()[key] = value;
    noteChange();
}

void StorageVolatile::forEachKey(const std::function<void(const std::string&)>& fn) {
    for (std::size_t i = 0; i < m_maps.size(); ++i) {
        const Values snapshot = m_maps[i];
        for (const auto& entry : snapshot) {
            fn(entry.first);
        }
    }
}

void StorageVolatile::addMap(Values values) {
    m_maps.push_back(std::move(values));
    noteChange();
}
