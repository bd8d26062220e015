#pragma once
// A StorageMap with a primary layer: a key that no layer holds is written to
// the primary layer and answered by it from then on. This is how settings that
// the programs write without a home (agent-message, bootUUID, error counters…)
// come to live in the registry key.

#include "agentlib/core/StorageMap.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

class PrimaryStorageMap : public StorageMap {
public:
    PrimaryStorageMap(const std::vector<std::shared_ptr<Storage>>& layers, std::shared_ptr<Storage> primary);

    std::string getString(const std::string& key) override;
    int32_t getInt(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void forEachKey(const std::function<void(const std::string&)>& fn) override;
    void load() override;
    std::function<void()> prepareLoad() override;
    bool tryGetString(const std::string& key, std::string& out) override;
    std::shared_ptr<Storage> storageFor(const std::string& key) override;

    const std::shared_ptr<Storage>& primary() const { return m_primary; }

private:
    bool routedByLayers(const std::string& key);
    void forgetRoutedPrimaryKeys();

    std::shared_ptr<Storage> m_primary;
    // Keys first written through the map that no layer listed at the time.
    std::set<std::string> m_primaryKeys;
};
