#pragma once
// Paths of the upload-only FTP server. They are purely virtual: nothing from
// a client ever reaches the file system; a path only names the uploaded file
// in its report.

#include <optional>
#include <string>

namespace FtpPaths {

// Longest path the server accepts.
constexpr size_t kMaxPath = 260;

// Backslashes to '/', no repeated '/', no "." or ".." components (".." never
// climbs above the root), no trailing '/' (except "/" and a drive root such
// as "C:/"); an empty result, "." or ".." becomes "/".
std::string normalizePath(std::string path);
// The argument against the current directory, normalized; none when the
// result is longer than kMaxPath.
std::optional<std::string> virtualPath(const std::string& currentDirectory, const std::string& argument);
// The virtual path below the user's home, normalized; none when too long.
std::optional<std::string> fullPath(const std::string& home, const std::string& currentDirectory,
                                    const std::string& argument);

// The report's names of a stored path: the text after the last '/', and the
// text between the leading '/' and the last '/'.
struct FileNames {
    std::string fileName;
    std::string directory;
};
FileNames splitStoredPath(const std::string& path);

}  // namespace FtpPaths
