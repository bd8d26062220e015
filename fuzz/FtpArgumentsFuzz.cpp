// FTP command arguments a client chooses: PORT's six numbers, REST's
// marker, and the name STOR stores under from any home and current folder,
// each read against a plain reading of the same text.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/ftp/FtpCommandLine.h"
#include "agentlib/ftp/FtpPaths.h"

namespace {

// Six comma-separated numbers as "%u,%u,%u,%u,%u,%u" reads them, each
// 0..255, address and port not 0.
bool referencePort(const std::string& text, uint32_t& address, uint32_t& port) {
    uint64_t n[6] = {};
    size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && (at >= text.size() || text[at++] != ',')) return false;
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at < text.size() && text[at] == '+') ++at;
        const size_t first = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            // Any number of digits; past 255 the value only matters as too large.
            n[i] = std::min<uint64_t>(n[i] * 10 + static_cast<uint64_t>(text[at++] - '0'), 256);
        }
        if (at == first || n[i] > 255) return false;
    }
    address = static_cast<uint32_t>((n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3]);
    port = static_cast<uint32_t>(n[4] * 256 + n[5]);
    return address != 0 && port != 0;
}

int64_t referenceRest(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        value = value * 10 + (text[at++] - '0');
        if (value > (int64_t{1} << 40)) value = int64_t{1} << 40;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            uint32_t address = 0;
            uint32_t port = 0;
            const auto parsed = parsePortArgument(text);
            const bool expected = referencePort(text, address, port);
            fuzzCheck(parsed.has_value() == expected);
            if (parsed) fuzzCheck(parsed->address == address && parsed->port == port);
            break;
        }
        case 1:
            fuzzCheck(parseRestMarker(text) == referenceRest(text));
            break;
        default: {
            // Home, current folder and name, separated by NUL bytes.
            const size_t first = text.find('\0');
            const size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
            if (second == std::string::npos) return 0;
            const std::string home = "/" + text.substr(0, first);
            const std::string current = "/" + text.substr(first + 1, second - first - 1);
            const std::string name = text.substr(second + 1);
            const auto path = FtpPaths::fullPath(home, current, name);
            if (!path) return 0;
            fuzzCheck(path->size() <= FtpPaths::kMaxPath && !path->empty() && (*path)[0] == '/');
            fuzzCheck(path->find("/../") == std::string::npos && path->find("//") == std::string::npos);
            fuzzCheck(FtpPaths::normalizePath(*path) == *path);
            const auto stored = FtpPaths::splitStoredPath(*path);
            fuzzCheck(stored.fileName.find('/') == std::string::npos && stored.fileName != "..");
            break;
        }
    }
    return 0;
}
