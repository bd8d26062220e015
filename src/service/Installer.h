#pragma once
// The console side of the install, refresh, start, remove and reset modes:
// asks for what is missing, probes the ports the service needs, prepares the
// folders, copies the running executable under both service names, obtains
// the tenant secret and creates and starts both services. Every refusal ends
// the process with status 1 after its message; under an open install journal
// the changes made so far are undone first.

#include <optional>
#include <string>

// The stored folder (given, else stored, else fallback) as an absolute path.
std::string setPathSetting(const std::string& valueName, const std::optional<std::string>& folder,
                           const std::string& fallback);
// Makes the missing folders of the path (root's, 0755, whatever the umask),
// each journalled; refuses (fatal) below a folder others may rename.
void createPath(const std::string& folder);
// Ends the run (fatal) when an existing folder above `folder` is not root's
// or may be written by group or others without the sticky bit.
void refuseUntrustedParents(const std::string& folder);
// The owner is root with every owner right: root's full control of the folder.
bool hasFullControl(const std::string& folder, unsigned& mode);
// Root's full control and no write for group or others; else why not.
bool isTrustedFolder(const std::string& folder, std::string& reason);
// Makes the folder trusted (owner root, no group or other write), the change
// journalled; refuses the installation (fatal) when it cannot.
void fixInstallFolderAcl(const std::string& folder);

// Refuses or removes active services, asks about re-installing (saying so
// when the tenant changes), erases the stored configuration for -install
// but for the install and log folders.
void prepareInstall(bool eraseBeforeInstall, bool repointing);
// Port probes, folders, counters, executables, proxy questions.
void installFiles(const std::optional<std::string>& logDirOption);
// Tenant, secret (provisioned when missing), then both services.
void configureAndStartServices(const std::optional<std::string>& email, const std::optional<std::string>& apiKey);

void installAndStartServices();
void uninstallServices();
// Deletes the main key (and its 32-bit view).
void resetRegistry();

// Warns about a port another program holds; returns whether it was free.
// Binds (not listens) on the IPv4 wildcard address without address reuse.
bool probePort(int type, int port, const char* protocolName, const char* serviceName);

// The default install folder.
extern const char* const kDefaultInstallFolder;  // "/opt/kesto"
