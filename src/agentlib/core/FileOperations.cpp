#include "agentlib/core/FileOperations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agentlib/core/SystemError.h"

namespace {

std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Keeps a descriptor closed on every way out of a scope.
class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return m_fd; }
    // Closes now and reports close errors (a delayed write error shows here).
    int closeNow() {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// Copies from into a fresh temporary file beside to, syncs it and renames it
// over to. Returns 0 or an errno value; the temporary file never survives.
int copyAcrossFilesystems(const std::string& from, const std::string& to) {
    FdGuard in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        return errno;
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        return errno;
    }
    std::string tempPath = to + ".XXXXXX";
    std::vector<char> tempName(tempPath.begin(), tempPath.end());
    tempName.push_back('\0');
    FdGuard out(::mkostemp(tempName.data(), O_CLOEXEC));
    if (out.get() < 0) {
        return errno;
    }
    tempPath = tempName.data();
    int error = 0;
    std::vector<char> buffer(64 * 1024);
    while (error == 0) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno != EINTR) {
                error = errno;
            }
            continue;
        }
        if (n == 0) {
            break;
        }
        if (!writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
            error = errno;
        }
    }
    if (error == 0 && ::fchmod(out.get(), info.st_mode & 07777) != 0) {
        error = errno;
    }
    if (error == 0 && ::fsync(out.get()) != 0) {
        error = errno;
    }
    if (out.closeNow() != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(tempPath.c_str(), to.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(tempPath.c_str());
        return error;
    }
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
        return errno;
    }
    return 0;
}

// Makes a completed rename survive a power loss.
void syncFolder(const std::string& folder) {
    FdGuard dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

}  // namespace

void removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        throwSystemError("");
    }
}

void moveFile(const std::string& from, const std::string& to) {
    const std::string context = "failed to move file " + from + " -> " + to;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        if (errno != EXDEV) {
            throwSystemError(context);
        }
        const int error = copyAcrossFilesystems(from, to);
        if (error != 0) {
            throwSystemError(context, error);
        }
    }
    syncFolder(parentFolder(to));
}

int fsyncFd(int fd) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return -1;
    }
    if (::fsync(fd) != 0) {
        if (errno == EINVAL || errno == EROFS) {
            return 0;
        }
        throwSystemError("");
    }
    return 0;
}

void createSymlink(const std::string& target, const std::string& linkPath) {
    if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
        throwSystemError("failed to create symlink '" + linkPath + "' -> '" + target + "'");
    }
}

std::string readLink(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        throwSystemError("failed to create file handle");
    }
    if (!S_ISLNK(info.st_mode)) {
        return path;
    }
    std::vector<char> buffer(info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            throwSystemError("failed to read device IO control info");
        }
        // A link changed between lstat and readlink can be longer: grow and retry.
        if (static_cast<size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
