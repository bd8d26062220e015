#pragma once
// Settings held in memory only: an ordered list of maps, the first holding a
// key answers for it, and writes go to the first map. Start-up seeds one with
// run-time values; tenant actors layer one holding their domain prefix.

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentlib/core/Storage.h"

class StorageVolatile : public Storage {
public:
    using Values = std::map<std::string, std::string, std::less<>>;

    // One empty map.
    StorageVolatile();
    // One map holding the given values.
    explicit StorageVolatile(Values values);

    std::string getString(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    // Each map in list order, each over a snapshot copy; a key held by two
    // maps is reported twice.
    void forEachKey(const std::function<void(const std::string&)>& fn) override;
    bool tryGetString(const std::string& key, std::string& out) override;

    // Appends a map below the present ones.
    void addMap(Values values);

private:
    // Tenant actors on several threads share one (a domain's storages).
    mutable std::shared_mutex m_lock;
    std::vector<Values> m_maps;
};
