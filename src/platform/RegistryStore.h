#pragma once
// The typed key store that stands in for the Windows registry: keys named by
// backslash paths ("HKEY_LOCAL_MACHINE\Software\Kesto\Agent\1.0"), each
// holding named values of type sz, expand_sz, dword or binary.
//
// Every process of the collector (command line, agent, watchdog) uses the one
// store, so changes are whole-key read-modify-writes that other processes
// never see half done and never lose. Tests and other parts may install a
// double with setRegistryStore().

#include "platform/RegistryValue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RegistryStore {
public:
    virtual ~RegistryStore() = default;

    // Creates the key and any missing parents; an existing key is left as it is.
    virtual void createKey(const std::string& keyPath) = 0;
    virtual bool keyExists(const std::string& keyPath) = 0;

    // The key's values in the order they were first written. Throws
    // RegistryException (ENOENT) when the key does not exist.
    virtual std::vector<RegistryValue> values(const std::string& keyPath) = 0;

    // The one value, or nothing when the key or the value does not exist.
    virtual std::optional<RegistryValue> value(const std::string& keyPath, const std::string& name);

    // Changes the key's values as one step under the key's lock: `change` gets
    // the current values and returns whether to write them back. Creates the
    // key. Other processes' updates of the same key are never lost.
    virtual void update(const std::string& keyPath,
                        const std::function<bool(std::vector<RegistryValue>&)>& change) = 0;

    // Writes one value (replacing one of the same name, whose first spelling
    // is kept); creates the key.
    void setValue(const std::string& keyPath, const RegistryValue& value);

    // False when the key or the value does not exist.
    bool deleteValue(const std::string& keyPath, const std::string& name);

    // Deletes the key with every subkey; false when it does not exist.
    virtual bool deleteKey(const std::string& keyPath) = 0;

    // The names of the direct subkeys, in the spelling they were created with.
    // Empty when the key does not exist.
    virtual std::vector<std::string> subKeys(const std::string& keyPath) = 0;
};

// Copies every value and subkey of `from` into `to` (created when missing);
// values of the same name are replaced. Throws RegistryException (ENOENT)
// when `from` does not exist.
void copyRegistryTree(RegistryStore& store, const std::string& from, const std::string& to);

// The process-wide store: the one installed with setRegistryStore, otherwise a
// file store at registryRoot(), created again when that folder changes.
std::shared_ptr<RegistryStore> registryStore();

// Installs a store for the whole process; nullptr returns to the file store.
void setRegistryStore(std::shared_ptr<RegistryStore> store);

// $KESTO_REGISTRY_ROOT when set (ignored in set-uid processes), else
// /var/lib/kesto/registry.
std::string registryRoot();
