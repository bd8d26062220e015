#pragma once
// A configuration storage over one registry key, with a cache of its string
// and dword values: the top layer of the service processes' configuration and
// the per-domain storages of the agent manager.
//
// A written text becomes a dword only when it is the plain decimal form of a
// 32-bit number ("42", "-7"); anything else ("010", "0x10", " 7") is kept as
// text, so every value reads back exactly as it was written.

#include "agentlib/core/Storage.h"
#include "platform/RegistryKey.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

class StorageRegistry : public Storage {
public:
    // Loads the key at once (unless writeOnly). A writeOnly storage never reads
    // the registry and answers only what was set through it.
    StorageRegistry(const std::string& keyPath, bool writeOnly);

    // The string value, else the dword value in decimal; StorageException
    // "No value for <name>" otherwise.
    std::string getString(const std::string& name) override;
    // Dword values only: a string value is never converted.
    int32_t getInt(const std::string& name) override;
    void set(const std::string& name, const std::string& value) override;
    // The value names currently in the key (not the caches).
    void forEachKey(const std::function<void(const std::string&)>& fn) override;
    void load() override;
    // Reads the key at once; the step keeps what was read unless a write
    // came in between (then it reads again).
    std::function<void()> prepareLoad() override;
    bool tryGetString(const std::string& name, std::string& out) override;

    // Whether `text` is stored as a dword, and the number when it is.
    static bool isDwordText(const std::string& text, int32_t& number);

private:
    RegistryKey m_key;
    bool m_writeOnly;
    // The agent of a domain writes its storages while its agent-control
    // actor reads them from another thread.
    mutable std::shared_mutex m_cacheLock;
    std::map<std::string, std::string> m_strings;
    std::map<std::string, int32_t> m_ints;
    // Counts writes, so a reload prepared before one does not undo it.
    std::atomic<uint64_t> m_writes{0};

    void apply(const std::vector<RegistryValue>& values);
};
