#pragma once
// One registry key, opened by path: typed reads and writes of its values.
// A read-write key is created on first use when missing; a read-only key
// raises RegistryException (ENOENT) instead. Reads of a missing value or of a
// value of another type raise RegistryException as well.

#include "platform/RegistryStore.h"

#include <memory>
#include <string>
#include <vector>

class RegistryKey {
public:
    explicit RegistryKey(std::string keyPath, bool readOnly = false,
                         std::shared_ptr<RegistryStore> store = registryStore());

    const std::string& path() const { return m_path; }
    bool exists();

    void setString(const std::string& name, const std::string& value);
    // A sz or expand_sz value as stored.
    std::string getString(const std::string& name);

    void setStringExpand(const std::string& name, const std::string& value);
    // A sz or expand_sz value with %NAME% replaced by the environment's value;
    // names the environment does not hold stay as they are.
    std::string getStringExpand(const std::string& name);

    void setInt(const std::string& name, int32_t value);
    // A dword value; all 32 bits set reads as -1.
    int32_t getInt(const std::string& name);

    void setBinary(const std::string& name, const std::string& bytes);
    std::string getBinary(const std::string& name);

    bool exists(const std::string& name);
    RegistryType type(const std::string& name);
    void deleteValue(const std::string& name);
    // Deletes the key and every subkey below it.
    void deleteKey();

    // Value names in store order, and every value with its type.
    std::vector<std::string> values();
    std::vector<RegistryValue> typedValues();
    std::vector<std::string> subKeys();

    // Copies the whole tree (values and subkeys) into `target`.
    void copyTree(const std::string& target);

private:
    void openForRead();
    RegistryValue need(const std::string& name);
    void write(const RegistryValue& value);

    std::string m_path;
    bool m_readOnly;
    std::shared_ptr<RegistryStore> m_store;
};

// Replaces %NAME% by the environment's NAME where it is set.
std::string expandEnvironmentStrings(const std::string& text);
