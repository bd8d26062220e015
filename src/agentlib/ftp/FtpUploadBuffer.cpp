#include "agentlib/ftp/FtpUploadBuffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr size_t kHugePage = 2 * 1024 * 1024;

// Advice only: where the kernel has no huge pages the memory works as before.
void adviseHugePages(std::string& buffer) {
    if (buffer.capacity() < 2 * kHugePage) return;
    const auto start = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + buffer.capacity()) & ~(kHugePage - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace

namespace FtpUploadBuffer {

void grow(std::string& buffer, size_t size) {
    if (size <= buffer.capacity()) {
        buffer.resize(size);
        return;
    }
    // The new block is advised while still untouched, then filled.
    std::string next;
    next.reserve(size);
    adviseHugePages(next);
    next.append(buffer);
    next.resize(size);
    buffer.swap(next);
}

void copy(std::string& to, const std::string& from) {
    std::string fresh;
    fresh.reserve(from.size());
    adviseHugePages(fresh);
    fresh.append(from);
    to.swap(fresh);
}

}  // namespace FtpUploadBuffer
