#pragma once
// An installed collector's folders under a test's scratch folder, as an
// install lays them out: the install folder with the services' installed
// names linked to the built program (both roles are one program), and the
// log folder, both trusted (0755) and named in the registry.

#include "BuildPaths.h"
#include <filesystem>
#include <string>

#include "service/AgentRegistry.h"

struct ScratchInstallFolders {
    std::string install;
    std::string logDir;
};

inline ScratchInstallFolders makeScratchInstall(const std::string& root, bool withWatchdog) {
    namespace fs = std::filesystem;
    ScratchInstallFolders folders{root + "/install", root + "/log"};
    for (const std::string& folder : {folders.install, folders.logDir}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
    }
    fs::create_symlink(build_paths::serviceProgram(), folders.install + "/KestoAgentService");
    if (withWatchdog) fs::create_symlink(build_paths::serviceProgram(), folders.install + "/KestoWatchdogService");
    setRegistryString("install-dir", folders.install);
    setRegistryString("log-dir", folders.logDir);
    return folders;
}
