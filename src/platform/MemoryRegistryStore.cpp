#include "platform/MemoryRegistryStore.h"

#include "platform/RegistryException.h"
#include "platform/RegistryPath.h"

#include <cerrno>

void MemoryRegistryStore::createKeyLocked(const std::string& keyPath) {
    std::string folder;
    for (const auto& part : splitRegistryPath(keyPath)) {
        if (!folder.empty()) folder += '/';
        folder += encodeRegistryComponent(part);
        m_keys.try_emplace(folder, Key{part, {}});
    }
}

void MemoryRegistryStore::createKey(const std::string& keyPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    createKeyLocked(keyPath);
}

bool MemoryRegistryStore::keyExists(const std::string& keyPath) {
    const std::string folder = registryRelativeFolder(keyPath);
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.count(folder) != 0;
}

std::vector<RegistryValue> MemoryRegistryStore::values(const std::string& keyPath) {
    const std::string folder = registryRelativeFolder(keyPath);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_keys.find(folder);
    if (it == m_keys.end()) {
        throw RegistryException("Cannot open registry key " + keyPath + ": " + systemErrorText(ENOENT), ENOENT);
    }
    return it->second.values;
}

void MemoryRegistryStore::update(const std::string& keyPath,
                                 const std::function<bool(std::vector<RegistryValue>&)>& change) {
    const std::string folder = registryRelativeFolder(keyPath);
    std::lock_guard<std::mutex> lock(m_mutex);
    createKeyLocked(keyPath);
    auto copy = m_keys[folder].values;
    if (change(copy)) m_keys[folder].values = std::move(copy);
}

bool MemoryRegistryStore::deleteKey(const std::string& keyPath) {
    const std::string folder = registryRelativeFolder(keyPath);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_keys.find(folder);
    if (it == m_keys.end()) return false;
    m_keys.erase(it);
    const std::string prefix = folder + "/";
    for (auto child = m_keys.lower_bound(prefix); child != m_keys.end() && child->first.rfind(prefix, 0) == 0;) {
        child = m_keys.erase(child);
    }
    return true;
}

std::vector<std::string> MemoryRegistryStore::subKeys(const std::string& keyPath) {
    const std::string folder = registryRelativeFolder(keyPath);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    const std::string prefix = folder + "/";
    for (auto it = m_keys.lower_bound(prefix); it != m_keys.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        if (it->first.find('/', prefix.size()) == std::string::npos) names.push_back(it->second.name);
    }
    return names;
}
