#include "agentlib/core/StaticFiles.h"

#include <zlib.h>

#include <Poco/InflatingStream.h>
#include <Poco/MemoryStream.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "agentlib/core/StaticFileTable.h"

namespace {

constexpr int kGzipOnlyWindowBits = 15 + 16;

const StaticFileEntry& findEntry(const std::string& name, std::size_t& index) {
    for (std::size_t i = 0; i < kStaticFileCount; ++i) {
        if (name == kStaticFileTable[i].name) {
            index = i;
            return kStaticFileTable[i];
        }
    }
    throw std::runtime_error("no such static file: " + name);
}

[[noreturn]] void corrupt(const StaticFileEntry& entry) {
    throw std::runtime_error(std::string("static file corrupt: ") + entry.name);
}

// An entry once found whole need not be inflated again before a stream opens.
std::atomic<bool> g_verified[16];

}  // namespace

void inflateStaticFile(const StaticFileEntry& entry, std::string& text) {
    if (entry.packedSize > UINT_MAX || entry.size > UINT_MAX) {
        corrupt(entry);
    }
    text.assign(entry.size, '\0');
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, kGzipOnlyWindowBits) != Z_OK) {
        throw std::runtime_error(std::string("cannot inflate static file: ") + entry.name);
    }
    zs.next_in = const_cast<unsigned char*>(entry.data);
    zs.avail_in = static_cast<unsigned>(entry.packedSize);
    // One spare byte shows a member that inflates to more than recorded.
    unsigned char spare = 0;
    zs.next_out = text.empty() ? &spare : reinterpret_cast<unsigned char*>(text.data());
    zs.avail_out = static_cast<unsigned>(entry.size);
    int rc = inflate(&zs, Z_FINISH);
    if (rc == Z_BUF_ERROR && zs.avail_out == 0 && !text.empty()) {
        zs.next_out = &spare;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_FINISH);
    }
    const bool whole = rc == Z_STREAM_END && zs.total_out == entry.size && zs.avail_in == 0;
    inflateEnd(&zs);
    if (!whole) {
        text.clear();
        corrupt(entry);
    }
}

StaticFileReader openStaticFile(const std::string& name) {
    std::size_t index = 0;
    const StaticFileEntry& entry = findEntry(name, index);
    if (index < std::size(g_verified) && !g_verified[index].load(std::memory_order_acquire)) {
        std::string scratch;
        inflateStaticFile(entry, scratch);
        g_verified[index].store(true, std::memory_order_release);
    }
    StaticFileReader reader;
    reader.packed = std::make_unique<Poco::MemoryInputStream>(
        reinterpret_cast<const char*>(entry.data), static_cast<std::streamsize>(entry.packedSize));
    reader.inflated = std::make_unique<Poco::InflatingInputStream>(
        *reader.packed, Poco::InflatingStreamBuf::STREAM_GZIP);
    reader.size = entry.size;
    return reader;
}

bool readStaticFile(const std::string& name, std::string& text) {
    std::size_t index = 0;
    inflateStaticFile(findEntry(name, index), text);
    return true;
}

void copyStaticFile(const std::string& name, const std::string& path) {
    std::string text;
    readStaticFile(name, text);
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) {
        throw std::runtime_error("File \"" + path + "\" failed to open.");
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
        throw std::runtime_error("File \"" + path + "\" failed to write.");
    }
}
