#pragma once
// The registry store on disk: one folder per key under the root (components
// encoded as RegistryPath describes), holding
//   .values  the values (RegistryValueFile format), replaced by rename
//   .lock    the key's lock: exclusive for a change, shared for a read
//   .name    the key's name as first spelled, for listing subkeys
// Folders are 0700 and files 0600: the store holds the tenant secret and the
// proxy password. flock() serialises threads and processes alike.

#include "platform/RegistryStore.h"

class FileRegistryStore : public RegistryStore {
public:
    // durable: each change is flushed to disk (file and folder) before it
    // counts. Only tests that measure locking, not the disk, turn it off.
    explicit FileRegistryStore(std::string root, bool durable = true);

    const std::string& root() const { return m_root; }

    void createKey(const std::string& keyPath) override;
    bool keyExists(const std::string& keyPath) override;
    std::vector<RegistryValue> values(const std::string& keyPath) override;
    void update(const std::string& keyPath,
                const std::function<bool(std::vector<RegistryValue>&)>& change) override;
    bool deleteKey(const std::string& keyPath) override;
    std::vector<std::string> subKeys(const std::string& keyPath) override;

private:
    std::string keyFolder(const std::string& keyPath) const;

    std::string m_root;
    bool m_durable;
};
