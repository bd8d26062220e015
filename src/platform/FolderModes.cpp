#include "platform/FolderModes.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int createFolder(const std::string& path, mode_t mode) {
    // Made private first: nothing can be put inside before the mode is set.
    if (::mkdir(path.c_str(), 0700) == 0) return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST) return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return error;
}

int createFolders(const std::string& path, mode_t mode) {
    if (path.empty()) return ENOENT;
    // The missing folders, innermost first.
    std::vector<std::string> missing;
    std::string at = path;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            break;
        }
        if (errno != ENOENT) return errno;
        missing.push_back(at);
        const auto slash = at.find_last_of('/');
        if (slash == std::string::npos || slash == 0) break;
        at.erase(slash);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (const int error = createFolder(*folder, mode); error != 0) return error;
    }
    return 0;
}

int setExactMode(int fd, mode_t mode) {
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int createUniqueFile(const std::string& prefix, mode_t mode, std::string& path) {
    std::string name = prefix + "XXXXXX";
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600, under a random name.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (const int error = setExactMode(fd, mode); error != 0) {
        ::close(fd);
        ::unlink(name.c_str());
        errno = error;
        return -1;
    }
    path = name;
    return fd;
}
