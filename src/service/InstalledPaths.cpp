#include "service/InstalledPaths.h"

#include "agentlib/core/Fatal.h"
#include "agentlib/core/FileOperations.h"
#include "agentlib/core/PlatformInfo.h"
#include "service/AgentRegistry.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <sys/auxv.h>
#include <sys/stat.h>

std::string agentExeName() {
    return "KestoAgentService" + exeSuffix();
}

std::string watchdogExeName() {
    return "KestoWatchdogService" + exeSuffix();
}

std::string sharedExeName() {
    return "KestoService" + exeSuffix();
}

std::string joinInstallPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string modulePath() {
    // Taken once: the invocation path is relative to the start-up folder.
    static const std::string path = [] {
        const auto* invoked = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        if (invoked == nullptr || *invoked == '\0') return std::string();
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(invoked, ec);
        return ec ? std::string() : absolute.lexically_normal().string();
    }();
    if (path.empty()) {
        fatal(1, "Can't determine running module name (%lu)\n", static_cast<unsigned long>(errno));
    }
    return path;
}

std::string installedPathFor(const std::string& exeName, bool resolveLink) {
    const std::string path = joinInstallPath(getRegistryString("install-dir"), exeName);
    if (!resolveLink) return path;
    try {
        const std::string target = readLink(path);
        if (target.empty() || target.front() == '/') return target;
        return (std::filesystem::path(path).parent_path() / target).lexically_normal().string();
    } catch (const std::exception& e) {
        std::printf("Warning: readlink failed: %s\n", e.what());
        std::fflush(stdout);
        return path;
    }
}

bool isInstalled() {
    if (getRegistryString("install-dir").empty()) return false;
    for (const std::string& name : {agentExeName(), watchdogExeName()}) {
        struct stat st {};
        if (::stat(installedPathFor(name, true).c_str(), &st) != 0) return false;
    }
    return true;
}
