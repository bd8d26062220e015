#include "platform/TrustedPath.h"

#include "agentlib/core/SystemError.h"

#include <cerrno>

#include <unistd.h>

std::string untrustedReason(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return "owned by user " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by group or others";
    }
    return std::string();
}

std::string untrustedPathReason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return lastErrorText();
    return untrustedReason(st);
}

int hardenFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) {
        if (::chown(path.c_str(), 0, 0) != 0) return errno;
    }
    const mode_t mode = (st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) | S_IRWXU;
    if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) return errno;
    return 0;
}
