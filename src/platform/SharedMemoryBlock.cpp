#include "platform/SharedMemoryBlock.h"

#include "platform/TrustedPath.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A private block: owned by root or us, no access at all for group or others.
bool isPrivate(const struct stat& st) {
    return untrustedReason(st).empty() && (st.st_mode & 077) == 0;
}

void* mapBlock(int fd, std::size_t size, int& error) {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        error = errno;
        return nullptr;
    }
    return data;
}

}  // namespace

SharedMemoryBlock::SharedMemoryBlock(std::string name, void* data, std::size_t size, bool owner)
    : m_name(std::move(name)), m_data(data), m_size(size), m_owner(owner) {}

SharedMemoryBlock::~SharedMemoryBlock() {
    ::munmap(m_data, m_size);
    if (m_owner) ::shm_unlink(m_name.c_str());
}

std::unique_ptr<SharedMemoryBlock> SharedMemoryBlock::create(const std::string& name, std::size_t size, int& error) {
    error = 0;
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a crashed creator, or planted: reuse only our own private
        // block, replace anything else.
        fd = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !isPrivate(st))) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            ::shm_unlink(name.c_str());
            fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }
    }
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = errno;
        ::close(fd);
        return nullptr;
    }
    void* data = mapBlock(fd, size, error);
    ::close(fd);
    if (data == nullptr) return nullptr;
    return std::unique_ptr<SharedMemoryBlock>(new SharedMemoryBlock(name, data, size, true));
}

std::unique_ptr<SharedMemoryBlock> SharedMemoryBlock::open(const std::string& name, std::size_t size, int& error) {
    error = 0;
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!isPrivate(st)) {
        error = EPERM;
    } else if (static_cast<std::size_t>(st.st_size) < size) {
        error = EINVAL;
    }
    void* data = error == 0 ? mapBlock(fd, size, error) : nullptr;
    ::close(fd);
    if (data == nullptr) return nullptr;
    return std::unique_ptr<SharedMemoryBlock>(new SharedMemoryBlock(name, data, size, false));
}
