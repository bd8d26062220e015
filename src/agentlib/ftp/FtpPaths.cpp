#include "agentlib/ftp/FtpPaths.h"

#include <algorithm>
#include <cctype>

namespace FtpPaths {

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool isDriveRoot(const std::string& path) {
    return path.size() == 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '/';
}

// Removes each "/.." that ends a component run, with the component before it.
std::string dropParentComponents(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    size_t i = 0;
    while (i < path.size()) {
        const bool parent = path.compare(i, 3, "/..") == 0 && (i + 3 == path.size() || path[i + 3] == '/');
        if (parent) {
            const size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
            i += 3;
        } else {
            out.push_back(path[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string normalizePath(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    path.erase(std::unique(path.begin(), path.end(), [](char a, char b) { return a == '/' && b == '/'; }), path.end());
    for (size_t at = path.find("/./"); at != std::string::npos; at = path.find("/./", at)) {
        path.replace(at, 3, "/");
    }
    if (startsWith(path, "./")) {
        path.replace(0, 2, "/");
    } else if (startsWith(path, "../")) {
        path.replace(0, 3, "/");
    }
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.pop_back();
    const bool absolute = !path.empty() && path[0] == '/';
    path = dropParentComponents(path);
    if (absolute && (path.empty() || path[0] != '/')) path.insert(path.begin(), '/');
    while (path.size() > 1 && path.back() == '/' && !isDriveRoot(path)) path.pop_back();
    if (path.empty() || path == "." || path == "..") path = "/";
    return path;
}

std::optional<std::string> virtualPath(const std::string& currentDirectory, const std::string& argument) {
    std::string path =
        !argument.empty() && argument[0] == '/' ? normalizePath(argument) : normalizePath(currentDirectory + "/" + argument);
    if (path.size() > kMaxPath) return std::nullopt;
    return path;
}

std::optional<std::string> fullPath(const std::string& home, const std::string& currentDirectory,
                                    const std::string& argument) {
    auto virt = virtualPath(currentDirectory, argument);
    if (!virt) return std::nullopt;
    std::string path = normalizePath(home + "/" + *virt);
    if (path.size() > kMaxPath) return std::nullopt;
    return path;
}

FileNames splitStoredPath(const std::string& path) {
    const size_t last = path.rfind('/');
    if (last == std::string::npos) return {path, path};
    FileNames names;
    names.fileName = path.substr(last + 1);
    const size_t first = path[0] == '/' ? 1 : 0;
    names.directory = last > first ? path.substr(first, last - first) : std::string();
    return names;
}

}  // namespace FtpPaths
