#pragma once
// Growth of the memory that holds an upload. Uploads are kept whole in
// memory, and fresh memory costs one page fault per 4 KiB page the first
// time it is touched: for a 100 MB file that is tens of thousands of faults,
// which on a busy or virtualised machine cost more than the transfer
// itself. Large buffers are therefore asked for transparent huge pages
// before anything touches them.

#include <cstddef>
#include <string>

namespace FtpUploadBuffer {

// Resizes `buffer` to `size` bytes (not smaller than now), keeping its
// contents; the new bytes are zero.
void grow(std::string& buffer, size_t size);

// `to` becomes a copy of `from`.
void copy(std::string& to, const std::string& from);

}  // namespace FtpUploadBuffer
