#include "agentlib/release/DiskReserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <Poco/Exception.h>

#include "agentlib/core/Config.h"
#include "agentlib/core/FileOperations.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/SystemError.h"

namespace DiskReserve {

namespace {

constexpr std::size_t kBlockBytes = 524288;

// Made on the first growth and never destroyed: every growth writes from it,
// and one may still be writing while the process's static objects go at exit.
const std::string& zeroBlock() {
    static const auto* block = new std::string(kBlockBytes, '\0');
    return *block;
}

std::runtime_error failure(const std::string& what) {
    return std::runtime_error(what + systemErrorText(errno));
}

// Runs `step`; what it throws is logged at `level` after `failureText`.
template <typename Step>
void logged(int level, const std::string& failureText, Step step) {
    try {
        step();
    } catch (const Poco::Exception& error) {
        log(level, failureText + error.displayText());
    } catch (const std::exception& error) {
        log(level, failureText + error.what());
    }
}

} // namespace

std::mutex& reserveMutex() {
    static std::mutex mutex;
    return mutex;
}

ScopedFile::ScopedFile(std::string path) : m_path(std::move(path)) {
    m_descriptor = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_descriptor < 0) throw failure("open failed: ");
}

ScopedFile::~ScopedFile() { close(); }

std::size_t ScopedFile::write(const std::string& buffer, std::size_t maximum) {
    const std::size_t length = std::min(maximum, buffer.size());
    ssize_t written = 0;
    do {
        written = ::write(m_descriptor, buffer.data(), length);
    } while (written < 0 && errno == EINTR);
    if (written < 0) throw failure("write failed: ");
    return static_cast<std::size_t>(written);
}

void ScopedFile::truncate(uint64_t size) {
    if (::ftruncate(m_descriptor, static_cast<off_t>(size)) != 0) throw failure("ftruncate failed: ");
}

void ScopedFile::close() {
    if (m_descriptor >= 0) ::close(m_descriptor);
    m_descriptor = -1;
}

void ScopedFile::sync() {
    if (fsyncFd(m_descriptor) < 0) throw failure("fsync failed: ");
}

uint64_t ScopedFile::shrink(uint64_t bytes) {
    struct stat info {};
    if (::stat(m_path.c_str(), &info) != 0) return 0;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (bytes < size) {
        truncate(size - bytes);
        sync();
        return fileSize(m_path);
    }
    close();
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) throw failure("unlink failed: ");
    return 0;
}

uint64_t ScopedFile::resize(uint64_t wanted, const std::atomic<bool>* abandon) {
    const uint64_t size = fileSize(m_path);
    if (wanted < size || wanted == 0) return shrink(size - wanted);
    if (wanted == size) return size;
    uint64_t missing = wanted - size;
    while (missing > 0 && !(abandon && abandon->load())) {
        const std::size_t written = write(zeroBlock(), static_cast<std::size_t>(std::min<uint64_t>(missing, kBlockBytes)));
        if (written == 0) break;
        missing -= written;
    }
    sync();
    return fileSize(m_path);
}

uint64_t fileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

uint64_t maxBytes() {
    const int64_t max = getConfigIntOr("DiskReserve.max-bytes", 104857600);
    return max < 0 ? 0 : static_cast<uint64_t>(max);
}

Metrics metricsFor(uint64_t size, uint64_t max) { return Metrics{size, std::max(size, max) - size}; }

void resizeReserve(const std::string& path, uint64_t max, const std::atomic<bool>* abandon) {
    logged(7, "Failed to resize disk reserve: ", [&] {
        std::lock_guard<std::mutex> lock(reserveMutex());
        ScopedFile file(path);
        const uint64_t size = file.resize(max, abandon);
        if (logLevel() >= 7) {
            log(7, "Disk reserve resized: " + std::to_string(size) + "/" + std::to_string(max) + " bytes");
        }
        file.close();
    });
}

void shrinkReserve(const std::string& path, uint64_t releaseBytes) {
    logged(3, "Failed to shrink disk reserve: ", [&] {
        const int64_t margin = getConfigIntOr("DiskReserve.margin-bytes", 524288);
        std::lock_guard<std::mutex> lock(reserveMutex());
        ScopedFile file(path);
        const uint64_t size = file.shrink(releaseBytes + static_cast<uint64_t>(std::max<int64_t>(margin, 0)));
        log(6, "Disk reserve shrunk: " + std::to_string(size) + "/" + std::to_string(maxBytes()) + " bytes");
        file.close();
    });
}

} // namespace DiskReserve
