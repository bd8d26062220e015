#include "service/WinDomainFactory.h"

#include "agentlib/core/StorageException.h"
#include "service/StorageRegistry.h"

namespace {

// Builds before this one kept the agent id under "agent". A collector
// updated from one keeps its identity instead of registering as a new agent:
// an empty "agentid" key takes the old key's values once.
void carryOverEarlierAgentKey(const std::string& earlierKeyPath, Storage& current) {
    bool empty = true;
    current.forEachKey([&](const std::string&) { empty = false; });
    if (!empty) return;
    StorageRegistry earlier(earlierKeyPath, false);
    earlier.forEachKey([&](const std::string& name) {
        std::string value;
        if (earlier.tryGetString(name, value)) current.set(name, value);
    });
}

}  // namespace

WinDomainFactory::WinDomainFactory(std::string baseKeyPath) : m_baseKeyPath(std::move(baseKeyPath)) {}

bool WinDomainFactory::isValidDomain(const std::string& domain) {
    if (domain.empty() || domain.size() > 63 || domain.front() == '-') return false;
    for (const char c : domain) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

Storage* WinDomainFactory::statusStorage(const std::string& domain) {
    return domainStorage(m_statusStorages, "status", domain, true);
}

Storage* WinDomainFactory::agentStorage(const std::string& domain) {
    const bool opened = m_agentStorages.count(domain) != 0;
    Storage* storage = domainStorage(m_agentStorages, "agentid", domain, false);
    if (!opened) carryOverEarlierAgentKey(m_baseKeyPath + "\\" + domain + "\\agent", *storage);
    return storage;
}

Storage* WinDomainFactory::domainStorage(StorageByDomain& storages, const std::string& kind,
                                         const std::string& domain, bool writeOnly) {
    const auto it = storages.find(domain);
    if (it != storages.end()) return it->second.get();
    // The domain comes from the tenant URL and from the cloud: it becomes a
    // key name, so it must be one label and nothing else.
    if (!isValidDomain(domain)) throw StorageException("Invalid tenant domain " + domain);
    auto storage = std::make_shared<StorageRegistry>(m_baseKeyPath + "\\" + domain + "\\" + kind, writeOnly);
    Storage* result = storage.get();
    storages.emplace(domain, std::move(storage));
    return result;
}
