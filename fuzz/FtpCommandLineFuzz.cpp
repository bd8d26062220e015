// Bytes of an FTP control connection as they arrive, cut into receives of
// the sizes the input's first bytes choose: the command-line reader, the
// parser, and the path a STOR argument becomes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "agentlib/ftp/FtpCommandLine.h"
#include "agentlib/ftp/FtpPaths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    FtpLineReader reader;
    std::string line;
    for (;;) {
        const auto scan = reader.next(line);
        if (scan == FtpLineReader::Scan::Line) {
            fuzzCheck(!line.empty() && line.size() <= FtpLineReader::kMaxLine);
            fuzzCheck(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
            const ParsedCommand parsed = parseCommand(line);
            fuzzCheck(parsed.argument.size() < line.size() || !parsed.hasArgument);
            const auto path = FtpPaths::fullPath("/", "/", parsed.argument);
            if (path) {
                fuzzCheck(path->size() <= FtpPaths::kMaxPath && !path->empty() && (*path)[0] == '/');
                fuzzCheck(path->find("/../") == std::string::npos && path->find("//") == std::string::npos);
                fuzzCheck(path->find('\\') == std::string::npos);
                fuzzCheck(FtpPaths::normalizePath(*path) == *path);
                const auto names = FtpPaths::splitStoredPath(*path);
                fuzzCheck(names.fileName.find('/') == std::string::npos);
                fuzzCheck(names.fileName != "..");
            }
            continue;
        }
        if (scan == FtpLineReader::Scan::TooLong) continue;
        if (left == 0) break;
        const size_t n = std::min({chunk, reader.freeLength(), left});
        fuzzCheck(n > 0);
        std::copy_n(bytes, n, reader.freeSpace());
        reader.received(n);
        bytes += n;
        left -= n;
    }
    return 0;
}
