#include "service/TenantDomain.h"

#include "agentlib/core/Fatal.h"
#include "agentlib/core/StorageMemFile.h"
#include "service/AgentRegistry.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cstdio>

namespace {

bool isPrefixCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string builtInSetting(const std::string& key) {
    const std::string stored = getRegistryString(key);
    if (!stored.empty()) return stored;
    try {
        StorageMemFile defaults("agent_config");
        return defaults.getString(key);
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

bool isCleartextTenantRefused(const std::string& url) {
    try {
        const Poco::URI uri(url);
        if (uri.getScheme() != "http") return false;
        const std::string host = uri.getHost();
        if (host == "localhost") return false;
        Poco::Net::IPAddress address;
        return !(Poco::Net::IPAddress::tryParse(host, address) && address.isLoopback());
    } catch (const Poco::Exception&) {
        return true;
    }
}

const std::vector<std::string>& tenantDomainSuffixes() {
    static const std::vector<std::string> suffixes = {
        ".hotfix.kesto.cloud", ".staging.kesto.cloud", ".test.kesto.cloud", ".kesto.cloud"};
    return suffixes;
}

std::string tenantUrlFromText(const std::string& text) {
    std::string url = Poco::toLower(text);
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
        while (!url.empty() && (url.back() == '/' || url.back() == ' ')) url.pop_back();
        for (const std::string& suffix : tenantDomainSuffixes()) {
            if (url.find(suffix) == std::string::npos) continue;
            // The service's own tenants are only ever reached over TLS.
            const auto plain = url.find("http:/");
            if (plain != std::string::npos) url.replace(plain, 6, "https:/");
            break;
        }
        return url;
    }
    for (char c : url) {
        if (!isPrefixCharacter(c)) return std::string();
    }
    return "https://" + url + tenantDomainSuffixes().back();
}

bool normalizeTenantUrl(const std::string& text) {
    const std::string url = tenantUrlFromText(text);
    if (url.empty()) {
        std::printf("That's not a valid tenant domain URL or domain prefix. Please check your spelling.\n");
        return false;
    }
    if (isCleartextTenantRefused(url)) {
        // The cloud's commands run on this machine: a tenant nobody checked
        // the certificate of could be anyone on the path.
        std::printf("The tenant URL must start with https:// (plain http only reaches a tenant on this machine's "
                    "loopback address).\n");
        return false;
    }
    // A secret belongs to one tenant: it goes when the tenant changes.
    const bool changed = getRegistryString("tenant-url") != url;
    setRegistryStringOrExit("tenant-url", url);
    if (changed) deleteRegistryValue("tenant-secret");
    return true;
}

std::string testTenantUrl() {
    return builtInSetting("WindowsService.test-tenant-url");
}

std::string testTenantSecret() {
    return builtInSetting("WindowsService.test-tenant-secret");
}
