#pragma once
// Layers of storages, lowest precedence first, and per key the layer that
// answers for it: the last added layer holding a key wins. Reads and writes go
// to the answering layer only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/core/Storage.h"

class StorageMap : public Storage {
public:
    StorageMap() = default;
    explicit StorageMap(const std::vector<std::shared_ptr<Storage>>& layers);

    std::string getString(const std::string& key) override;
    int32_t getInt(const std::string& key) override;
    void set(const std::string& key, const std::string& value) override;
    void forEachKey(const std::function<void(const std::string&)>& fn) override;
    // Reloads every layer and rebuilds the key map from scratch, so a key a
    // layer no longer holds falls back to the next lower layer that does.
    void load() override;
    // Prepares every layer; the returned step applies them and rebuilds the
    // key map as load does.
    std::function<void()> prepareLoad() override;
    bool tryGetString(const std::string& key, std::string& out) override;

    // The layer registered for the key; throws StorageException
    // "No storage found for <key>" when no layer holds it.
    virtual std::shared_ptr<Storage> storageFor(const std::string& key);

    // Appends a layer above the present ones and routes its keys to it.
    void buildMap(const std::shared_ptr<Storage>& layer);

    const std::vector<std::shared_ptr<Storage>>& layers() const { return m_layers; }

private:
    using KeyMap = std::map<std::string, Storage*, std::less<>>;

    static void registerKeys(KeyMap& keys, Storage* layer);
    Storage& answering(const std::string& key) const;

    std::vector<std::shared_ptr<Storage>> m_layers;
    // Raw pointers into m_layers, which owns every layer for the map's life.
    KeyMap m_keys;
};
