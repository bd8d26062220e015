#include "service/StorageRegistry.h"

#include <mutex>
#include <shared_mutex>

#include "agentlib/core/Log.h"
#include "agentlib/core/StorageException.h"

#include <charconv>
#include <mutex>
#include <set>

namespace {

// Names reported once per process, however often storages reload.
std::mutex g_reportedMutex;
std::set<std::string>& reportedNames() {
    static auto* names = new std::set<std::string>();
    return *names;
}

void reportUnexpectedType(const RegistryValue& value) {
    {
        std::lock_guard<std::mutex> lock(g_reportedMutex);
        if (!reportedNames().insert(value.name).second) return;
    }
    if (logLevel() >= 4) {
        log(4, "Found registry key " + value.name + " with unexpected type " +
                   std::to_string(static_cast<uint32_t>(value.type)));
    }
}

}  // namespace

bool StorageRegistry::isDwordText(const std::string& text, int32_t& number) {
    if (text.empty()) return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto result = std::from_chars(begin, end, number, 10);
    if (result.ec != std::errc() || result.ptr != end) return false;
    // Only the canonical form: no leading zeros, no "-0", no '+'.
    return std::to_string(number) == text;
}

StorageRegistry::StorageRegistry(const std::string& keyPath, bool writeOnly)
    : m_key(keyPath), m_writeOnly(writeOnly) {
    load();
}

void StorageRegistry::load() {
    if (m_writeOnly) return;
    apply(m_key.typedValues());
}

std::function<void()> StorageRegistry::prepareLoad() {
    if (m_writeOnly) return [] {};
    const uint64_t writes = m_writes.load(std::memory_order_acquire);
    auto values = std::make_shared<std::vector<RegistryValue>>(m_key.typedValues());
    return [this, writes, values] {
        if (m_writes.load(std::memory_order_acquire) != writes) {
            load();
            return;
        }
        apply(*values);
    };
}

void StorageRegistry::apply(const std::vector<RegistryValue>& values) {
    std::map<std::string, std::string> strings;
    std::map<std::string, int32_t> ints;
    for (const auto& value : values) {
        switch (value.type) {
        case RegistryType::Sz: strings[value.name] = value.data; break;
        case RegistryType::ExpandSz: strings[value.name] = expandEnvironmentStrings(value.data); break;
        case RegistryType::Dword: ints[value.name] = static_cast<int32_t>(value.dword); break;
        default: reportUnexpectedType(value); break;
        }
    }
    {
        std::unique_lock<std::shared_mutex> guard(m_cacheLock);
        m_strings.swap(strings);
        m_ints.swap(ints);
    }
    noteChange();
}

std::string StorageRegistry::getString(const std::string& name) {
    {
        std::shared_lock<std::shared_mutex> guard(m_cacheLock);
        const auto it = m_strings.find(name);
        if (it != m_strings.end()) return it->second;
    }
    return std::to_string(getInt(name));
}

int32_t StorageRegistry::getInt(const std::string& name) {
    std::shared_lock<std::shared_mutex> guard(m_cacheLock);
    const auto it = m_ints.find(name);
    if (it == m_ints.end()) throw StorageException("No value for " + name);
    return it->second;
}

bool StorageRegistry::tryGetString(const std::string& name, std::string& out) {
    std::shared_lock<std::shared_mutex> guard(m_cacheLock);
    if (const auto it = m_strings.find(name); it != m_strings.end()) {
        out = it->second;
        return true;
    }
    if (const auto it = m_ints.find(name); it != m_ints.end()) {
        out = std::to_string(it->second);
        return true;
    }
    return false;
}

void StorageRegistry::set(const std::string& name, const std::string& value) {
    m_writes.fetch_add(1, std::memory_order_acq_rel);
    int32_t number = 0;
    if (isDwordText(value, number)) {
        m_key.setInt(name, number);
        std::unique_lock<std::shared_mutex> guard(m_cacheLock);
        m_ints[name] = number;
        // A value that changed type must not be answered from the old cache.
        m_strings.erase(name);
    } else {
        m_key.setString(name, value);
        std::unique_lock<std::shared_mutex> guard(m_cacheLock);
        m_strings[name] = value;
        m_ints.erase(name);
    }
    noteChange();
}

void StorageRegistry::forEachKey(const std::function<void(const std::string&)>& fn) {
    for (const auto& name : m_key.values()) fn(name);
}
