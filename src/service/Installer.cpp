#include "service/Installer.h"

#include "agentlib/core/Fatal.h"
#include "agentlib/core/FileOperations.h"
#include "agentlib/core/PlatformInfo.h"
#include "platform/FolderModes.h"
#include "platform/RegistryStore.h"
#include "platform/TrustedPath.h"
#include "service/AgentRegistry.h"
#include "service/ConsoleInput.h"
#include "service/FirewallRules.h"
#include "service/InstallJournal.h"
#include "service/InstalledPaths.h"
#include "service/Provisioning.h"
#include "service/ServiceDescriptor.h"
#include "service/ServiceInstall.h"
#include "service/TenantAnswer.h"
#include "service/TenantDomain.h"
#include "service/TestKeyTenant.h"

#include <Poco/String.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kDefaultInstallFolder = "/opt/kesto";

namespace {

constexpr unsigned kOwnerRights = 0700;

int copyInto(int from, int to) {
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(to, chunk + done, static_cast<std::size_t>(got - done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return errno;
            done += wrote;
        }
    }
}

// Copies the running executable beside target and renames it into place, so
// that a running older executable keeps its file. The replaced file is kept
// under another name until the installation completes. Returns errno.
int installExecutable(const std::string& target) {
    const int source = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (source < 0) return errno;
    std::string temporary = target + ".new-XXXXXX";
    const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        const int error = errno;
        ::close(source);
        return error;
    }
    int error = copyInto(source, out);
    ::close(source);
    if (error == 0 && ::fchown(out, 0, 0) != 0 && errno != EPERM) error = errno;
    if (error == 0 && ::fchmod(out, 0755) != 0) error = errno;
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    const std::string kept = target + ".before-install";
    ::unlink(kept.c_str());
    const bool replacing = ::link(target.c_str(), kept.c_str()) == 0;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        if (replacing) ::unlink(kept.c_str());
        return error;
    }
    if (replacing) {
        InstallJournal::addUndo([target, kept] { ::rename(kept.c_str(), target.c_str()); });
        InstallJournal::addCommitStep([kept] { ::unlink(kept.c_str()); });
        if (!InstallJournal::isOpen()) ::unlink(kept.c_str());
    } else {
        InstallJournal::addUndo([target] { ::unlink(target.c_str()); });
    }
    return 0;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

void copyExecutables() {
    for (const ServiceDescriptor* descriptor : {&agentDescriptor, &watchdogDescriptor}) {
        const std::string target = installedPathFor(descriptor->exeName, false);
        std::printf("Installing %s\n", target.c_str());
        if (sameFile(target, modulePath())) continue;  // run from the installed file itself
        const int error = installExecutable(target);
        if (error == 0) continue;
        switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            fatal(1, "You don't have permission to install the file %s\nPlease try running as administrator\n",
                  target.c_str());
        case ETXTBSY:
            fatal(1,
                  "The file %s is being held open by some process and cannot be replaced\n"
                  "Please close open applications and try again\n",
                  target.c_str());
        case ENOENT:
        case ENOTDIR: fatal(1, "The specified installation folder could not be created\n");
        default: fatal(1, "Failed copying %s to %s (%d)\n", modulePath().c_str(), descriptor->exeName, error);
        }
    }
}

void askForProxy() {
    if (!getRegistryString("proxy-type").empty()) return;
    if (!isYes(promptYesNo("Would you like to provide proxy configuration (y/n) [default: n]?", "n"))) return;
    if (getRegistryString("proxy-host").empty()) {
        setRegistryStringOrExit("proxy-host", promptLine("Please enter the address of the proxy:", false));
    }
    if (getRegistryString("proxy-port").empty()) {
        setRegistryStringOrExit("proxy-port", promptLine("Please enter the port of the proxy:", false));
    }
    const std::string type =
        Poco::toLower(promptLine("Please enter the type of authentication used to connect to the proxy (none, basic):", false));
    setRegistryStringOrExit("proxy-type", type);
    if (type == "none") return;
    if (type != "basic") fatal(1, "Unsupported authentication type defined for proxy. Supported types: none, basic.\n");
    if (getRegistryString("proxy-user").empty()) {
        setRegistryStringOrExit("proxy-user", promptLine("Please enter the username to connect to the proxy:", false));
    }
    if (getRegistryString("proxy-pass").empty()) {
        setRegistryStringOrExit("proxy-pass", promptLine("Please enter the password to connect to the proxy:", true));
    }
}

}  // namespace

std::string setPathSetting(const std::string& valueName, const std::optional<std::string>& folder,
                           const std::string& fallback) {
    std::string chosen = folder && !folder->empty() ? *folder : getRegistryString(valueName);
    if (chosen.empty()) chosen = fallback;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(chosen, ec);
    if (ec || chosen.empty()) fatal(1, "Could not compute absolute path for %s\n", chosen.c_str());
    std::string path = absolute.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    setRegistryStringOrExit(valueName, path);
    return path;
}

void createPath(const std::string& folder) {
    refuseUntrustedParents(folder);
    // The folders this run makes, outermost first, so an undo removes them innermost first.
    std::vector<std::string> made;
    for (std::filesystem::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) break;
        made.insert(made.begin(), p.string());
    }
    for (const std::string& dir : made) {
        // A folder the installer makes belongs to root, and only root writes
        // into it, whatever the umask: it is made private, then opened up.
        const int error = createFolder(dir, 0700);
        if (error != 0) fatal(1, "Failed to create path: %s\n", std::strerror(error));
        InstallJournal::addUndo([dir] { ::rmdir(dir.c_str()); });
        if (::chown(dir.c_str(), 0, 0) != 0 && errno != EPERM) {
            std::printf("Warning: chown Error 0x%lx on %s\n", static_cast<unsigned long>(errno), dir.c_str());
        }
        if (::chmod(dir.c_str(), 0755) != 0) {
            fatal(1, "Failed to create path: %s\n", std::strerror(errno));
        }
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) fatal(1, "Failed to create path: %s\n", std::strerror(ENOTDIR));
}

void refuseUntrustedParents(const std::string& folder) {
    // Whoever may rename a folder above the install folder may put another
    // one, with other programs, in its place: each existing folder above it
    // is root's and written by root alone (a sticky folder such as /tmp
    // keeps others from renaming root's entries).
    for (std::filesystem::path p = std::filesystem::path(folder).parent_path(); !p.empty();
         p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const bool sticky = (st.st_mode & S_ISVTX) != 0;
            std::string reason;
            if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
                reason = "owned by user " + std::to_string(st.st_uid);
            } else if (!sticky && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                reason = "writable by group or others";
            }
            if (!reason.empty()) {
                fatal(1, "Cannot install into %s: the folder %s above it is %s\n", folder.c_str(), p.c_str(),
                      reason.c_str());
            }
        }
        if (p == p.root_path()) break;
    }
}

bool hasFullControl(const std::string& folder, unsigned& mode) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) fatal(1, "stat Error 0x%lx\n", static_cast<unsigned long>(errno));
    mode = st.st_mode & 07777;
    return st.st_uid == 0 && (mode & kOwnerRights) == kOwnerRights;
}

bool isTrustedFolder(const std::string& folder, std::string& reason) {
    unsigned mode = 0;
    if (!hasFullControl(folder, mode)) {
        reason = "not fully controlled by root";
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    reason = untrustedReason(st);
    return reason.empty();
}

void fixInstallFolderAcl(const std::string& folder) {
    // The services run the executables in this folder as root: anyone else
    // who may write into it may replace them.
    std::string reason;
    if (!isTrustedFolder(folder, reason)) {
        struct stat before {};
        if (::stat(folder.c_str(), &before) == 0) {
            // A failed installation gives the folder back as it found it.
            InstallJournal::addUndo([folder, uid = before.st_uid, gid = before.st_gid, mode = before.st_mode & 07777] {
                if (::chown(folder.c_str(), uid, gid) != 0) {
                    std::printf("Warning: could not give %s back to its owner (%s)\n", folder.c_str(),
                                std::strerror(errno));
                }
                ::chmod(folder.c_str(), mode);
            });
        }
        const int error = hardenFolder(folder);
        if (error != 0 || !isTrustedFolder(folder, reason)) {
            if (error != 0) reason = std::strerror(error);
            fatal(1, "The folder %s cannot be made writable by root alone (%s); the installation will not proceed.\n",
                  folder.c_str(), reason.c_str());
        }
    }
    setRegistryDword("install-acl-check", 1);
}

bool probePort(int type, int port, const char* protocolName, const char* serviceName) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool taken =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    ::close(fd);
    if (taken) {
        std::printf(
            "\nWARNING: the Kesto service expects to bind to %s port %d (%s)\n"
            "but this server already has a service bound to that port.\n",
            protocolName, port, serviceName);
    }
    return !taken;
}

void prepareInstall(bool eraseBeforeInstall, bool repointing) {
    if (isServiceActive(agentDescriptor) || isServiceActive(watchdogDescriptor)) {
        if (!noPrompt()) {
            fatal(1, "The Kesto service is already active\nPlease remove the service before attempting to reinstall\n");
        }
        uninstallServices();
    }
    if (isInstalled()) {
        std::printf(
            "Warning! Re-installing the collector may result in experiencing a few minutes\n"
            "of interruption to your Kesto monitoring (including Flowdex, the flow analytics,\n"
            "if enabled).\n\n");
        if (repointing) {
            std::printf(
                "Re-pointing a collector to a different tenant will require a user with permission\n"
                "on that new tenant to approve this collector.\n");
        }
        if (eraseBeforeInstall) {
            std::printf(
                "-install starts the collector afresh: it asks the tenant for a new identity, which a\n"
                "user of the tenant approves again (-start or -refresh keep the identity).\n");
        }
        std::printf(
            "If you're changing other aspects of the collector, such as its IP address(es), you\n"
            "may also need to update network device configurations to restore connectivity.\n\n");
        if (!isYes(promptYesNo("Continue configuration changes (y/n) [default: n]?", "y"))) {
            fatal(1, "Installation aborted. No changes have been made.\n");
        }
        std::printf("Proceeding with installation...\n");
    }
    if (eraseBeforeInstall) {
        // The folders the files are in are no configuration to forget: a
        // re-install goes where the last one went unless -dir says otherwise.
        const std::string installDir = getRegistryString("install-dir");
        const std::string logDir = getRegistryString("log-dir");
        resetRegistry();
        if (!installDir.empty()) setRegistryStringOrExit("install-dir", installDir);
        // A log folder of its own stays; one that was the install folder
        // follows the install folder (a -dir elsewhere takes its logs along).
        if (!logDir.empty() && logDir != installDir) setRegistryStringOrExit("log-dir", logDir);
    }
}

void installFiles(const std::optional<std::string>& logDirOption) {
    setRegistryDword("portstate-udp-69", 1);
    setRegistryDword("portstate-tcp-21", 1);
    const bool udpFree = probePort(SOCK_DGRAM, 69, "UDP", "TFTP");
    if (!udpFree) setRegistryDword("portstate-udp-69", 0);
    const bool tcpFree = probePort(SOCK_STREAM, 21, "TCP", "FTP");
    if (!tcpFree) setRegistryDword("portstate-tcp-21", 0);
    if (!udpFree || !tcpFree) {
        std::printf(
            "\nThis is an unsupported configuration and may cause a loss of Kesto\n"
            "functionality or problems with the other service. We recommend\n"
            "disabling the other service if possible, or installing the Kesto\n"
            "service on a different server.\n\n");
        if (!isYes(promptYesNo("Continue installation (y/n) [default: n]?", "y"))) fatal(1, "Aborting installation\n");
    }

    std::optional<std::string> installFolder;
    if (getRegistryString("install-dir").empty()) {
        installFolder = promptYesNo(std::string("Please enter a folder where the Kesto service files will be installed "
                                                "[default: ") + kDefaultInstallFolder + "]:",
                                    kDefaultInstallFolder);
    }
    const std::string installDir = setPathSetting("install-dir", installFolder, kDefaultInstallFolder);
    createPath(installDir);
    fixInstallFolderAcl(installDir);
    const std::string logDir = setPathSetting("log-dir", logDirOption, installDir);
    if (logDir != installDir) {
        createPath(logDir);
        fixInstallFolderAcl(logDir);
    }
    setRegistryDword("agent-service-error-count", 0);
    setRegistryDword("watchdog-service-error-count", 0);
    copyExecutables();
    askForProxy();
}

void configureAndStartServices(const std::optional<std::string>& email, const std::optional<std::string>& apiKey) {
    if (!isInstalled()) fatal(1, "The Kesto service is not currently installed. Please use -install.");
    while (getRegistryString("tenant-url").empty()) {
        if (normalizeTenantUrl(promptLine("Please enter your Kesto tenant domain:", false))) break;
    }
    refuseTestKeysBeyondLoopback(getRegistryString("tenant-url"));
    if (getRegistryString("tenant-secret").empty()) {
        const std::string login = email ? *email : promptLine("Please enter your Kesto login email address:", false);
        const std::string key = apiKey ? *apiKey : promptLine("Please enter your Kesto API key:", true);
        const std::string secret = provisionTenantSecret(login, key);
        setRegistryStringOrExit("tenant-secret", secret);
    }
    forgetLinkAnswer();
    installAndStartServices();
}

void installAndStartServices() {
    for (const ServiceDescriptor* descriptor : {&agentDescriptor, &watchdogDescriptor}) {
        const std::string installedPath = installedPathFor(descriptor->exeName, false);
        ServiceDescriptor installed = *descriptor;
        installed.installedPath = installedPath.c_str();
        createService(installed);
    }
}

void uninstallServices() {
    // Marked first, as Windows marks a service being deleted: otherwise one
    // started by the other's last check could start the other again before
    // the stop's next look reached it, and the two chase each other past it.
    markServicesForDeletion({&agentDescriptor, &watchdogDescriptor});
    stopServicesTogether({&agentDescriptor, &watchdogDescriptor});
    removeService(agentDescriptor);
    removeService(watchdogDescriptor);
    removeFirewallRules();
}

void resetRegistry() {
    try {
        auto store = registryStore();
        store->deleteKey(kAgentRegistryKey);
        if (buildArch() == "x86_64") store->deleteKey(kAgentRegistryKey32);
    } catch (const std::exception&) {
        // Nothing stored is no error.
    }
}
