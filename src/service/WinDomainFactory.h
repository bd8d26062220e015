#pragma once
// The per-domain registry storages of the agent manager: <base>\<domain>\agentid
// (read and written) and <base>\<domain>\status (written only; the status
// console reads the key directly). Each domain's storages are made on first
// request and live as long as the factory. Only the agent manager calls it,
// one message at a time.

#include "agentlib/cloud/AgentManagerContext.h"
#include "agentlib/core/Storage.h"
#include "service/StorageRegistry.h"

#include <map>
#include <memory>
#include <string>

class WinDomainFactory : public AgentManagerContext {
public:
    explicit WinDomainFactory(std::string baseKeyPath);
    ~WinDomainFactory() override = default;

    // Throw StorageException "Invalid tenant domain <domain>" for a domain that
    // is not a host label (letters, digits, '-' and '_', at most 63).
    Storage* statusStorage(const std::string& domain) override;
    virtual Storage* agentStorage(const std::string& domain);
    // The agent id lives in the domain's agent storage.
    Storage* agentIdStorage(const std::string& domain) override { return agentStorage(domain); }

    static bool isValidDomain(const std::string& domain);

private:
    using StorageByDomain = std::map<std::string, std::shared_ptr<StorageRegistry>>;
    Storage* domainStorage(StorageByDomain& storages, const std::string& kind, const std::string& domain,
                           bool writeOnly);

    std::string m_baseKeyPath;
    StorageByDomain m_agentStorages;
    StorageByDomain m_statusStorages;
};
