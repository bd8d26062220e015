#pragma once
// The disk reserve: a file of zero bytes in the install folder that holds
// back room for the next upgrade. It is grown back to its wanted size by a
// periodic check and cut by a release's size just before the release is
// unpacked. Growth writes real zero blocks: a file extended by a length
// change alone would be sparse and reserve nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace DiskReserve {

// Held by every resize and shrink, from opening the file to closing it.
std::mutex& reserveMutex();

class ScopedFileIface {
public:
    virtual ~ScopedFileIface() = default;
    virtual std::size_t write(const std::string& buffer, std::size_t maximum) = 0;
    virtual void truncate(uint64_t size) = 0;
    virtual void close() = 0;
    virtual void sync() = 0;
};

// An open reserve file (created, mode 0600, when missing) for one resize or
// shrink. Failures throw std::runtime_error ("open failed: …", "write
// failed: …", "ftruncate failed: …", "fsync failed: …").
class ScopedFile : public ScopedFileIface {
public:
    explicit ScopedFile(std::string path);
    ~ScopedFile() override;
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    std::size_t write(const std::string& buffer, std::size_t maximum) override;
    void truncate(uint64_t size) override;
    void close() override;
    void sync() override;

    // Frees `bytes`: cuts the file by them, or removes it when they are not
    // fewer than its size. The new size.
    uint64_t shrink(uint64_t bytes);
    // Makes the file `wanted` bytes long (0: removed). Growth stops early,
    // without an error, when a write writes nothing (a full disk) or once
    // `abandon` is set (its owner stopping). The new size.
    uint64_t resize(uint64_t wanted, const std::atomic<bool>* abandon = nullptr);

private:
    std::string m_path;
    int m_descriptor = -1;
};

// The reserve file's size, 0 when it does not exist.
uint64_t fileSize(const std::string& path);

// "DiskReserve.max-bytes", a negative value counting as 0.
uint64_t maxBytes();

// The two health metrics of a check: the file's size and the part of the
// wanted size it does not hold.
struct Metrics {
    uint64_t sizeBytes = 0;
    uint64_t usedBytes = 0;
};
Metrics metricsFor(uint64_t size, uint64_t max);

// The check's resize: under the mutex, resize to `max`; failures are logged
// ("Failed to resize disk reserve: …") and never thrown.
// Growth stops early once `abandon` is set.
void resizeReserve(const std::string& path, uint64_t max, const std::atomic<bool>* abandon = nullptr);

// The cut before an unpack: frees `releaseBytes` + "DiskReserve.margin-bytes";
// failures are logged ("Failed to shrink disk reserve: …") and never thrown.
void shrinkReserve(const std::string& path, uint64_t releaseBytes);

} // namespace DiskReserve
