#include "agentlib/core/FileOperations.h"
#include "platform/FileRegistryStore.h"
#include "platform/FolderModes.h"

#include "platform/RegistryException.h"
#include "platform/RegistryPath.h"
#include "platform/RegistryValueFile.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kValuesFile = ".values";
constexpr const char* kValuesTemp = ".values.tmp";
constexpr const char* kLockFile = ".lock";
constexpr const char* kNameFile = ".name";

[[noreturn]] void fail(const std::string& what, const std::string& path, int code) {
    throw RegistryException(what + " " + path + ": " + systemErrorText(code), code);
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Whether the open descriptor is the file now at `path`.
bool isSameFile(int fd, const std::string& path) {
    struct stat opened {};
    struct stat present {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &present) != 0) return false;
    return opened.st_dev == present.st_dev && opened.st_ino == present.st_ino;
}

void lockFd(int fd, int operation, const std::string& path) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) fail("Cannot lock registry key", path, errno);
    }
}

// ENOENT leaves `out` empty and returns false; other errors throw.
bool readFile(const std::string& path, std::string& out) {
    out.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return false;
        fail("Cannot read registry file", path, errno);
    }
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot read registry file", path, errno);
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void writeOrFail(int fd, const std::string& data, const std::string& path) {
    if (!writeAll(fd, data)) fail("Cannot write registry file", path, errno);
}

void syncFolder(const std::string& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Temp file, fsync, rename: a reader sees the old or the new values, never
// part of them, and a crash leaves the old file in place.
void replaceValues(const std::string& folder, const std::string& data, bool durable) {
    const std::string temp = folder + "/" + kValuesTemp;
    const std::string target = folder + "/" + kValuesFile;
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) fail("Cannot write registry file", temp, errno);
        ::fchmod(fd.get(), 0600);
        writeOrFail(fd.get(), data, temp);
        if (durable && ::fsync(fd.get()) != 0) fail("Cannot write registry file", temp, errno);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) fail("Cannot write registry file", target, errno);
    if (durable) syncFolder(folder);
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return;
    if (errno != EEXIST) fail("Cannot create registry key", path, errno);
    // Never follow a link planted in place of a key folder.
    if (!isFolder(path)) fail("Cannot create registry key", path, ENOTDIR);
}

void makeRoot(const std::string& root) {
    if (isFolder(root)) return;
    const std::filesystem::path rootPath(root);
    // The folders above are made 0755 whatever the umask (/var/lib/kesto).
    if (rootPath.has_parent_path()) createFolders(rootPath.parent_path().string(), 0755);
    makeFolder(root);
}

void writeNameOnce(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + kNameFile;
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return;  // already named by its first creator
    writeOrFail(fd.get(), name, path);
}

void ensureLockFile(const std::string& folder) {
    const std::string path = folder + "/" + kLockFile;
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) fail("Cannot create registry key", path, errno);
}

std::atomic<unsigned> g_tombstoneCounter{0};

}  // namespace

FileRegistryStore::FileRegistryStore(std::string root, bool durable) : m_root(std::move(root)), m_durable(durable) {
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
}

std::string FileRegistryStore::keyFolder(const std::string& keyPath) const {
    return m_root + "/" + registryRelativeFolder(keyPath);
}

void FileRegistryStore::createKey(const std::string& keyPath) {
    const auto parts = splitRegistryPath(keyPath);
    makeRoot(m_root);
    std::string folder = m_root;
    for (const auto& part : parts) {
        folder += "/" + encodeRegistryComponent(part);
        makeFolder(folder);
        writeNameOnce(folder, part);
        ensureLockFile(folder);
    }
}

bool FileRegistryStore::keyExists(const std::string& keyPath) {
    return isFolder(keyFolder(keyPath));
}

std::vector<RegistryValue> FileRegistryStore::values(const std::string& keyPath) {
    const std::string folder = keyFolder(keyPath);
    const std::string lockPath = folder + "/" + kLockFile;
    Fd lock(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (lock.get() < 0) {
        const int code = errno;
        if (!isFolder(folder)) fail("Cannot open registry key", keyPath, ENOENT);
        if (code != ENOENT) fail("Cannot open registry key", keyPath, code);
    } else {
        lockFd(lock.get(), LOCK_SH, keyPath);
    }
    std::string text;
    readFile(folder + "/" + kValuesFile, text);
    return parseRegistryValues(text);
}

void FileRegistryStore::update(const std::string& keyPath,
                               const std::function<bool(std::vector<RegistryValue>&)>& change) {
    const std::string folder = keyFolder(keyPath);
    const std::string lockPath = folder + "/" + kLockFile;
    std::optional<Fd> lock;
    for (;;) {
        createKey(keyPath);
        lock.emplace(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock->get() < 0) fail("Cannot open registry key", keyPath, errno);
        lockFd(lock->get(), LOCK_EX, keyPath);
        // A delete may have moved the key away (and a writer re-created it)
        // while this one waited: the lock held must be the key's present one,
        // or two writers would share the key's temporary file.
        if (isSameFile(lock->get(), lockPath)) break;
    }
    std::string text;
    readFile(folder + "/" + kValuesFile, text);
    std::vector<RegistryValue> values = parseRegistryValues(text);
    if (change(values)) {
        replaceValues(folder, renderRegistryValues(values), m_durable);
    }
}

bool FileRegistryStore::deleteKey(const std::string& keyPath) {
    const std::string folder = keyFolder(keyPath);
    if (!isFolder(folder)) return false;
    const std::string parent = std::filesystem::path(folder).parent_path().string();
    const std::string tombstone = parent + "/.deleted." + std::to_string(::getpid()) + "." +
                                  std::to_string(g_tombstoneCounter.fetch_add(1));
    {
        // Wait for a writer of the key itself to finish before moving it away.
        Fd lock(::open((folder + "/" + kLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (lock.get() >= 0) lockFd(lock.get(), LOCK_EX, keyPath);
        if (::rename(folder.c_str(), tombstone.c_str()) != 0) {
            if (errno == ENOENT) return false;
            fail("Cannot delete registry key", keyPath, errno);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(tombstone, ec);
    if (ec) fail("Cannot delete registry key", keyPath, ec.value());
    syncFolder(parent);
    return true;
}

std::vector<std::string> FileRegistryStore::subKeys(const std::string& keyPath) {
    std::vector<std::string> names;
    const std::string folder = keyFolder(keyPath);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string entryName = entry->d_name;
        if (entryName.empty() || entryName[0] == '.') continue;
        const std::string child = folder + "/" + entryName;
        if (!isFolder(child)) continue;
        std::string name;
        if (!readFile(child + "/" + kNameFile, name) || name.empty() ||
            encodeRegistryComponent(name) != entryName) {
            name = decodeRegistryComponent(entryName);
        }
        names.push_back(name);
    }
    return names;
}
