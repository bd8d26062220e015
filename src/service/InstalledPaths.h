#pragma once
// Where the running executable lies and where the installed service
// executables lie (the install-dir value of the main registry key).

#include <string>

// The absolute path the process was started under (links not resolved: the
// installed names may be links to one shared binary, and the role follows the
// name). Prints "Can't determine running module name (%lu)" and exits 1 when
// there is none.
std::string modulePath();

// install-dir, one '/', the executable name. With resolveLink, the target of
// a link at that path (a relative target taken from the link's folder); when
// that fails, "Warning: readlink failed: %s" is printed and the unresolved
// path is the result.
std::string installedPathFor(const std::string& exeName, bool resolveLink);

// True when both service executables exist in the install folder.
bool isInstalled();

// The folder and a file name joined by exactly one '/'.
std::string joinInstallPath(const std::string& folder, const std::string& name);

// The installed names: no suffix on Linux.
std::string agentExeName();     // KestoAgentService
std::string watchdogExeName();  // KestoWatchdogService
std::string sharedExeName();    // KestoService
