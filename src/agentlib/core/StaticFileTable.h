#pragma once
// The table of files built into the executable, generated at build time from
// the default configuration, the build information, the CA bundle and the
// public keys (cmake/StaticFiles.cmake). Each file is one gzip member.

#include <cstddef>
#include <cstdint>

struct StaticFileEntry {
    const char* name;
    const unsigned char* data;  // one gzip member (RFC 1952)
    uint64_t size;              // length after decompression
    uint64_t packedSize;        // length of the gzip member
};

extern const StaticFileEntry kStaticFileTable[];
extern const std::size_t kStaticFileCount;
