#pragma once
// A registry store in memory, for tests and for parts that want a private
// registry: same key naming and value rules as the file store, nothing kept.

#include "platform/RegistryStore.h"

#include <map>
#include <mutex>

class MemoryRegistryStore : public RegistryStore {
public:
    void createKey(const std::string& keyPath) override;
    bool keyExists(const std::string& keyPath) override;
    std::vector<RegistryValue> values(const std::string& keyPath) override;
    void update(const std::string& keyPath,
                const std::function<bool(std::vector<RegistryValue>&)>& change) override;
    bool deleteKey(const std::string& keyPath) override;
    std::vector<std::string> subKeys(const std::string& keyPath) override;

private:
    struct Key {
        std::string name;
        std::vector<RegistryValue> values;
    };
    void createKeyLocked(const std::string& keyPath);

    std::mutex m_mutex;
    // By encoded folder path, so that names match as in the file store.
    std::map<std::string, Key> m_keys;
};
