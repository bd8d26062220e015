#include "agentlib/core/FileOperations.h"
#include "agentlib/core/StorageFsys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "agentlib/core/StorageException.h"

namespace {

std::runtime_error systemError(const std::string& context) {
    return std::runtime_error(context + ": " + std::strerror(errno));
}

bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

void checkStorable(const std::string& key, const std::string& value) {
    if (key.empty() || StorageStream::isBlank(key.front()) || StorageStream::isBlank(key.back()) ||
        key.front() == '#' || key.find('=') != std::string::npos || hasLineBreak(key)) {
        throw StorageException("Key cannot be stored in a configuration file: " + key);
    }
    if (hasLineBreak(value)) {
        throw StorageException("Value of " + key + " cannot be stored in a configuration file");
    }
}

void writeOrThrow(int fd, const std::string& text, const std::string& path) {
    if (!writeAll(fd, text)) throw systemError("failed to write " + path);
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

StorageFsys::StorageFsys(std::string path, bool noLoad) : m_path(std::move(path)), m_noLoad(noLoad) {
    load();
}

void StorageFsys::set(const std::string& key, const std::string& value) {
    checkStorable(key, value);
    m_writes.fetch_add(1, std::memory_order_acq_rel);
    StorageStream::set(key, value);
}

std::function<void()> StorageFsys::prepareLoad() {
    if (m_noLoad) return [] {};
    const uint64_t writes = m_writes.load(std::memory_order_acquire);
    auto fresh = std::make_shared<StorageStream>();
    {
        std::ifstream in(m_path);
        fresh->read(in);
    }
    return [this, writes, fresh] {
        if (m_writes.load(std::memory_order_acquire) != writes) {
            load();
            return;
        }
        m_values = fresh->values();
        noteChange();
    };
}

void StorageFsys::load() {
    if (m_noLoad) {
        return;
    }
    m_values.clear();
    std::ifstream in(m_path);
    read(in);
}

void StorageFsys::save() {
    std::ostringstream text;
    write(text);

    const std::string temp = m_path + ".temp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw systemError("failed to open " + temp);
    }
    try {
        // An old temporary file may carry a wider mode; the file holds secrets.
        if (::fchmod(fd, 0600) != 0) {
            throw systemError("failed to set the mode of " + temp);
        }
        writeOrThrow(fd, text.str(), temp);
        if (::fsync(fd) != 0) {
            throw systemError("failed to sync " + temp);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        throw systemError("failed to close " + temp);
    }
    if (::rename(temp.c_str(), m_path.c_str()) != 0) {
        auto error = systemError("failed to move file " + temp + " -> " + m_path);
        ::unlink(temp.c_str());
        throw error;
    }
    // The rename is durable only once the folder's entry is on disk.
    const std::string folder = folderOf(m_path);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        throw systemError("failed to open folder " + folder);
    }
    const int synced = ::fsync(dirFd);
    const int syncErrno = errno;
    ::close(dirFd);
    if (synced != 0) {
        errno = syncErrno;
        throw systemError("failed to sync folder " + folder);
    }
}
