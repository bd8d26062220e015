#include "service/ConfigStack.h"

#include "agentlib/core/PlatformInfo.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/StorageVolatile.h"
#include "platform/RegistryException.h"
#include "platform/RegistryStore.h"
#include "service/AgentRegistry.h"
#include "service/ExtraConfigStorage.h"
#include "service/InstalledPaths.h"
#include "service/PrimaryStorageMap.h"
#include "service/StorageRegistry.h"

#include <cerrno>
#include <cstdio>

namespace {

const char* const kKestoTree = "HKEY_LOCAL_MACHINE\\Software\\Kesto";
const char* const kKestoTree32 = "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Kesto";

bool has32BitVersion() {
    try {
        const auto value = registryStore()->value(kAgentRegistryKey32, "kesto-version");
        return value && value->type == RegistryType::Sz;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void migrateRegistryFrom32BitView() {
    if (buildArch() != "x86_64") return;
    if (getRegistryDword("kesto-win-migrated") != -1 || !has32BitVersion()) return;
    auto store = registryStore();
    try {
        store->createKey(kKestoTree);
    } catch (const std::exception& e) {
        std::printf("Unable to create/open registry key HKEY_LOCAL_MACHINE\\Software\\Kesto (%llu)\n", static_cast<unsigned long long>(errorCodeOf(e)));
        std::fflush(stdout);
        return;
    }
    try {
        copyRegistryTree(*store, kKestoTree32, kKestoTree);
    } catch (const std::exception& e) {
        std::printf("Unable to copy registry key HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Kesto tree (%llu)\n",
                    static_cast<unsigned long long>(errorCodeOf(e)));
        std::fflush(stdout);
        return;
    }
    setRegistryDword("kesto-win-migrated", 1);
}

std::shared_ptr<Storage> buildConfigStack() {
    migrateRegistryFrom32BitView();

    auto defaults = std::make_shared<StorageMemFile>("agent_config");
    auto registry = std::make_shared<StorageRegistry>(kAgentRegistryKey, false);
    const std::string extraPath = joinInstallPath(registry->getString("log-dir"), "extra.conf");
    auto extra = std::make_shared<ExtraConfigStorage>(extraPath);

    auto computed = std::make_shared<StorageVolatile>();
    computed->set("agent-type", "WindowsService");
    computed->set("agent-exe", joinInstallPath(registry->getString("install-dir"), agentExeName()));
    computed->set("agent-shell-arg", "-shell");
    computed->set("agent-shell-cmd-arg", "-cmd");
    computed->set("debug.actor-table-log-path", joinInstallPath(registry->getString("log-dir"), "ActorTable.log"));
    computed->set("extra-config-path", extraPath);
    computed->set("log-name.global", "");

    auto buildInfo = std::make_shared<StorageMemFile>("buildinfo");

    return std::make_shared<PrimaryStorageMap>(
        std::vector<std::shared_ptr<Storage>>{defaults, buildInfo, computed, extra, registry}, registry);
}
