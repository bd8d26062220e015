#include "agentlib/ftp/FtpUploadBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace {

constexpr size_t kHugePage = 2 * 1024 * 1024;

// Advice only: where the kernel has no huge pages the memory works as before.
// The first huge page's worth is left out: a small file in a large block
// would otherwise make the kernel clear a whole huge page for a few bytes.
void adviseHugePages(std::string& buffer) {
    if (buffer.capacity() < 2 * kHugePage) return;
    const auto start = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t first = (start + 2 * kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + buffer.capacity()) & ~(kHugePage - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace

FtpUploadBuffer::FtpUploadBuffer(std::string& buffer, size_t firstSize, size_t largest, size_t reservation,
                                 size_t reserveFrom)
    : m_buffer(buffer), m_growth(std::max<size_t>(firstSize, 1)), m_largest(largest),
      m_reservation(std::min(reservation, largest)), m_reserveFrom(reserveFrom) {}

size_t FtpUploadBuffer::roomAfter(size_t received) {
    if (received < m_buffer.size()) return m_buffer.size() - received;
    if (received >= m_limit) {
        const size_t next = std::min(std::max(m_growth, received + 1), m_largest);
        if (next <= received) return 0;
        m_limit = next;
        m_growth *= 2;
        if (m_limit > m_buffer.capacity()) {
            const size_t wanted = m_limit > m_reserveFrom ? std::max(m_limit, m_reservation) : m_limit;
            try {
                reallocate(wanted);
            } catch (const std::bad_alloc&) {
                // The whole reservation could not be had: as much as needed now.
                if (wanted == m_limit) throw;
                reallocate(m_limit);
            }
        }
    }
    m_buffer.resize(std::min(m_limit, received + kFillStep));
    return m_buffer.size() - received;
}

void FtpUploadBuffer::reallocate(size_t capacity) {
    // The new block is advised while still untouched, then filled.
    std::string next;
    next.reserve(capacity);
    adviseHugePages(next);
    next.append(m_buffer);
    m_buffer.swap(next);
}

void FtpUploadBuffer::finish(size_t received) {
    m_buffer.resize(received);
    // A file far smaller than its reserved block gives the block back at the
    // price of a small copy: queued uploads then hold no large mappings.
    if (received <= kKeepReservedFrom && m_buffer.capacity() > 2 * received + m_reserveFrom) m_buffer.shrink_to_fit();
}

void FtpUploadBuffer::copy(std::string& to, const std::string& from) {
    std::string fresh;
    fresh.reserve(from.size());
    adviseHugePages(fresh);
    fresh.append(from);
    to.swap(fresh);
}
