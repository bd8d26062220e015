#pragma once
// The memory that holds an upload. Uploads are kept whole in memory, and
// fresh memory costs one page fault per page the first time it is touched;
// for a 100 MB file that costs more than the transfer itself, and a buffer
// that grows by copying into ever larger blocks touches about twice the
// file's size, zero-fills what it has not received yet and copies what it
// has. So a large upload gets one block, reserved once for the largest file
// allowed but touched only as the data arrives (the kernel maps the rest
// when it is first written), advised for transparent huge pages while still
// untouched; only the next stretch ahead of the data is ever zero-filled.

#include <cstddef>
#include <string>

class FtpUploadBuffer {
public:
    // Fills `buffer`. Its size doubles from `firstSize` each time it is full,
    // up to `largest` bytes; past `reserveFrom` bytes a block of `reservation`
    // bytes (when larger) is taken at once.
    FtpUploadBuffer(std::string& buffer, size_t firstSize, size_t largest, size_t reservation,
                    size_t reserveFrom = kReserveFrom);

    // Free room after `received` bytes, growing the buffer when it is full;
    // 0 when it has reached `largest`. Throws std::bad_alloc or
    // std::length_error when no memory can be had.
    size_t roomAfter(size_t received);

    // Trims the buffer to the `received` bytes.
    void finish(size_t received);

    // `to` becomes a copy of `from`.
    static void copy(std::string& to, const std::string& from);

    static constexpr size_t kReserveFrom = 4u << 20;
    // Zero-filled ahead of the data at most.
    static constexpr size_t kFillStep = 256u << 10;
    // A file larger than this keeps its reserved block as it is.
    static constexpr size_t kKeepReservedFrom = 16u << 20;

private:
    void reallocate(size_t capacity);

    std::string& m_buffer;
    size_t m_growth;
    size_t m_largest;
    size_t m_reservation;
    size_t m_reserveFrom;
    // The buffer's size as the doubling makes it; the string is zero-filled
    // up to it only a stretch at a time.
    size_t m_limit = 0;
};
