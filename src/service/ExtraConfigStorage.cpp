#include "service/ExtraConfigStorage.h"

#include "agentlib/core/Log.h"
#include "platform/TrustedPath.h"

#include <cerrno>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void warn(const std::string& path, const std::string& reason) {
    if (logLevel() >= 4) log(4, "Ignoring " + path + ": " + reason);
}

// The file's text, read from the descriptor that was checked, so it cannot be
// swapped between the check and the read. Empty when absent or refused.
std::string readTrustedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) warn(path, "cannot be opened");
        return std::string();
    }
    std::string text;
    struct stat st {};
    std::string reason;
    if (::fstat(fd, &st) != 0) {
        reason = "cannot be read";
    } else if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else {
        reason = untrustedReason(st);
    }
    if (reason.empty()) {
        // Whoever may write the folder may swap the file.
        const std::string folderReason =
            untrustedPathReason(std::filesystem::path(path).parent_path().string());
        if (!folderReason.empty()) reason = "its folder is " + folderReason;
    }
    if (reason.empty()) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        }
    } else {
        warn(path, reason);
    }
    ::close(fd);
    return text;
}

}  // namespace

ExtraConfigStorage::ExtraConfigStorage(std::string path) : m_path(std::move(path)) {
    load();
}

void ExtraConfigStorage::load() {
    m_values.clear();
    std::istringstream in(readTrustedFile(m_path));
    read(in);
}
