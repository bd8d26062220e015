#pragma once
// Files built into the executable: "pubkey_prev", "ca_bundle", "pubkey",
// "wprt_pubkey", "agent_config" and "buildinfo". Names are compared exactly.
// The table is constant, so any thread may read at any time.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

struct StaticFileEntry;

// An open static file: a stream over the packed bytes and a decompressing
// stream over that one; read up to `size` bytes from `inflated`.
struct StaticFileReader {
    std::unique_ptr<std::istream> packed;
    std::unique_ptr<std::istream> inflated;
    uint64_t size = 0;
};

// Throws std::runtime_error "no such static file: <name>" for an unknown name
// and "static file corrupt: <name>" when the packed data does not inflate to
// exactly the recorded size.
StaticFileReader openStaticFile(const std::string& name);
// Fills text with the whole file; the same errors. Returns true.
bool readStaticFile(const std::string& name, std::string& text);
// Writes the whole file to path, creating or truncating it. Throws
// std::runtime_error "File \"<path>\" failed to open." when it cannot.
void copyStaticFile(const std::string& name, const std::string& path);

// Inflates one entry into text, checking that the gzip member ends where its
// data ends and yields exactly entry.size bytes; "static file corrupt: <name>"
// otherwise.
void inflateStaticFile(const StaticFileEntry& entry, std::string& text);
