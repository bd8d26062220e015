// The sibling executable's repair before a start, and the agent's test
// whether the watchdog is to move onto the agent's release.

#include "service/BuddyService.h"

#include "agentlib/core/FileOperations.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/SignatureCheck.h"
#include "agentlib/core/SystemError.h"
#include "service/AgentRegistry.h"
#include "service/EventMessages.h"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True for an existing entry (links followed), false for a missing one;
// other failures throw.
bool pathExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throwSystemError("cannot check " + path);
}

// A link's target made absolute against the link's folder.
std::string resolvedTarget(const std::string& path) {
    const std::filesystem::path target = readLink(path);
    if (target.is_absolute()) return target.lexically_normal().string();
    return (std::filesystem::path(path).parent_path() / target).lexically_normal().string();
}

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return {};
    return buffer;
}

// Why the system could not start the executable at `path` (links followed),
// or "" when it could: present, a regular file, executable, and a program
// the kernel runs (ELF, or a script with its interpreter line) rather than
// one whose start ends in ENOEXEC.
std::string whyCannotStart(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "missing";
        throwSystemError("cannot check " + path);
    }
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
        const std::string why = std::strerror(errno);
        return "a link to " + readLink(path) + ", which cannot be reached (" + why + ")";
    }
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (::access(path.c_str(), X_OK) != 0) return std::string("not executable (") + std::strerror(errno) + ")";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("unreadable (") + std::strerror(errno) + ")";
    char magic[4] = {};
    ssize_t got = 0;
    do {
        got = ::read(fd, magic, sizeof magic);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) return "";
    if (got >= 2 && std::memcmp(magic, "#!", 2) == 0) return "";
    return "not a program the system can start (neither ELF nor a script)";
}

void logRepair(const std::string& text) {
    if (logLevel() >= 4) log(4, text);
}

}  // namespace

std::vector<unsigned char> fileSha256(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwSystemError("cannot open " + path);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
    char block[8192];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int code = errno;
            ::close(fd);
            throwSystemError("cannot read " + path, code);
        }
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
    digest.resize(size);
    return digest;
}

// The upgrade test runs on every healthy tick; a file whose identity, size
// and modification time are unchanged is not read again.
std::vector<unsigned char> cachedSha256(const std::string& path) {
    struct Entry {
        dev_t device;
        ino_t inode;
        off_t size;
        struct timespec modified;
        std::vector<unsigned char> digest;
    };
    static std::mutex lock;
    static std::map<std::string, Entry> cache;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throwSystemError("cannot read " + path);
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = cache.find(path);
        if (found != cache.end() && found->second.device == st.st_dev && found->second.inode == st.st_ino &&
            found->second.size == st.st_size && found->second.modified.tv_sec == st.st_mtim.tv_sec &&
            found->second.modified.tv_nsec == st.st_mtim.tv_nsec) {
            return found->second.digest;
        }
    }
    auto digest = fileSha256(path);
    std::lock_guard<std::mutex> guard(lock);
    cache[path] = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, digest};
    return digest;
}

void BuddyService::logStepError(const std::string& step) {
    const uint32_t code = static_cast<uint32_t>(errno);
    m_eventLog.logErrorText(UPGRADE_ERROR, m_sibling->displayName, step, code);
}

bool BuddyService::repairBuddyBinary() {
    const std::string replacement = getRegistryString(m_sibling->upgradeValueName);
    if (!replacement.empty()) {
        if (swapInReplacement(replacement)) return true;
        if (ownIsAgent()) return false;
        // A refused replacement never keeps the agent down: it is dropped
        // (its file stays for a look) and the executable in place starts,
        // repaired first when it cannot.
        deleteRegistryValue(m_sibling->upgradeValueName);
        logRepair("Refused the pending replacement " + replacement + " of " + m_sibling->exeName +
                  "; starting the executable in place");
    }
    if (ownIsAgent()) return pointWatchdogAtOwnRelease();
    return restoreAgentExecutable();
}

bool BuddyService::swapInReplacement(const std::string& replacement) {
    const std::string folder = installFolder();
    const std::string sibling = folder + "/" + m_sibling->exeName;

    // The path comes from a registry value: only a file inside the install
    // folder whose detached signature verifies with a release key is ever
    // made the sibling's executable.
    // A replacement that is gone cannot be run; its move below fails and
    // reports it like any other failed move.
    std::string source = replacement;
    struct stat st {};
    if (::lstat(replacement.c_str(), &st) == 0) {
        const std::string realFolder = realPath(folder);
        source = realPath(replacement);
        if (realFolder.empty() || source.empty() || source.rfind(realFolder + "/", 0) != 0) {
            logStepError("replacement outside the install folder: " + replacement);
            logStepError(m_own->displayName);
            return false;
        }
        std::string signature;
        std::string why;
        bool signedOk = readSignatureFile(replacement + ".sig", signature, &why);
        if (signedOk) {
            signedOk = verifyFileSignature(embeddedPublicKey("pubkey"), source, signature, &why) ||
                       verifyFileSignature(embeddedPublicKey("pubkey_prev"), source, signature, &why);
        }
        if (!signedOk) {
            logStepError("signature check: " + why);
            logStepError(m_own->displayName);
            return false;
        }
    }

    std::string temp = folder + "/qvtXXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        logStepError("GetTempFileName");
        return false;
    }
    ::close(fd);

    bool siblingMoved = true;
    if (::rename(sibling.c_str(), temp.c_str()) != 0) {
        if (errno != ENOENT) {
            logStepError("MoveFileEx(1)");
            ::unlink(temp.c_str());
            return false;
        }
        siblingMoved = false;
    }

    bool result = true;
    try {
        moveFile(source, sibling);
        deleteRegistryValue(m_sibling->upgradeValueName);
        ::unlink((replacement + ".sig").c_str());
    } catch (const std::exception&) {
        logStepError("MoveFileEx(2)");
        result = false;
    }

    if (result) {
        if (::unlink(temp.c_str()) != 0) logStepError("MoveFileEx(3)");
        m_eventLog.logEvent(UPGRADE_FINISH, m_sibling->displayName, EventLogWriter::kInformation);
    } else {
        // The earlier executable goes back where it was, never left behind
        // under the temporary name.
        if (siblingMoved) {
            if (::rename(temp.c_str(), sibling.c_str()) != 0) logStepError("MoveFileEx(restore)");
        } else {
            ::unlink(temp.c_str());
        }
        logStepError(m_own->displayName);
    }
    return result;
}

bool BuddyService::pointWatchdogAtOwnRelease() {
    const std::string folder = installFolder();
    std::string src;
    std::string backup;
    std::string target;
    try {
        src = folder + "/" + m_sibling->exeName;
        backup = src + ".old";
        target = readLink(folder + "/" + m_own->exeName);
    } catch (const std::exception& e) {
        logStepError(std::string("Failed to resolve source path: ") + e.what());
        return false;
    }

    try {
        if (pathExists(backup)) removeFile(backup);
        moveFile(src, backup);
    } catch (const std::exception& e) {
        logStepError(std::string("Failed to backup existing binary: ") + e.what());
        return false;
    }

    try {
        createSymlink(target, src);
        if (readLink(src) != target || !pathExists(src)) {
            moveFile(backup, src);
            return false;
        }
    } catch (const std::exception& e) {
        logStepError(std::string("Failed to setup symlink: ") + e.what());
        try {
            // A link that was made but failed the check must not stay in
            // the way of the restore.
            struct stat st {};
            if (::lstat(src.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(src.c_str());
            moveFile(backup, src);
        } catch (const std::exception& restore) {
            logStepError(std::string("Failed to restore backup: ") + restore.what());
        }
        return false;
    }
    return true;
}

bool BuddyService::restoreAgentExecutable() {
    const std::string folder = installFolder();
    const std::string agent = folder + "/" + m_sibling->exeName;
    std::string problem;
    try {
        problem = whyCannotStart(agent);
    } catch (const std::exception& e) {
        logStepError(std::string("Failed to resolve agent service path: ") + e.what());
        return false;
    }
    if (problem.empty()) return true;

    const std::string found = "Agent executable " + agent + " cannot start: " + problem;
    try {
        const std::string backup = agent + ".old";
        if (whyCannotStart(backup).empty()) {
            if (::rename(backup.c_str(), agent.c_str()) == 0) {
                logRepair(found + "; repaired with the earlier executable " + backup);
                return true;
            }
            logStepError("MoveFileEx(Backup)");
        }
        // Both roles are one program: the watchdog's own installed
        // executable (its release when it is a link) serves the agent too.
        const std::string own = folder + "/" + m_own->exeName;
        struct stat st {};
        const std::string source = ::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? readLink(own) : own;
        // Whatever is in the way (a dangling link, a damaged file) goes.
        if (::lstat(agent.c_str(), &st) == 0) removeFile(agent);
        createSymlink(source, agent);
        logRepair(found + "; repaired as a link to " + source);
        return true;
    } catch (const std::exception& e) {
        logStepError(std::string("Failed to verify symlinks: ") + e.what());
        return false;
    }
}

bool BuddyService::watchdogNeedsUpgrade() {
    if (!ownIsAgent()) return false;
    if (m_liveBeats < 30) return false;
    if (!getRegistryString("agent-upgrade-version").empty()) return false;
    return !buddyUpToDate();
}

bool BuddyService::buddyUpToDate() {
    return samePaths() || !hashesDiffer();
}

bool BuddyService::samePaths() {
    try {
        const std::string folder = installFolder();
        const std::string own = resolvedTarget(folder + "/" + m_own->exeName);
        const std::string sibling = resolvedTarget(folder + "/" + m_sibling->exeName);
        return std::filesystem::absolute(own).lexically_normal() ==
               std::filesystem::absolute(sibling).lexically_normal();
    } catch (const std::exception& e) {
        logStepError(std::string("Failed to check service paths: ") + e.what());
        return false;
    }
}

bool BuddyService::hashesDiffer() {
    try {
        const std::string folder = installFolder();
        return cachedSha256(resolvedTarget(folder + "/" + m_own->exeName)) !=
               cachedSha256(resolvedTarget(folder + "/" + m_sibling->exeName));
    } catch (const std::exception& e) {
        if (logLevel() >= 3) log(3, std::string("Failed to evaluate service hashes: ") + e.what());
        // A digest that cannot be taken is no proof that the watchdog runs
        // the agent's release.
        return true;
    }
}
