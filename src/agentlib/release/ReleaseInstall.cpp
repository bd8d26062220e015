#include "agentlib/release/ReleaseInstall.h"

#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <regex>

#include "agentlib/core/Config.h"
#include "agentlib/core/FileOperations.h"
#include "agentlib/core/Log.h"

namespace fs = std::filesystem;

namespace ReleaseInstall {

namespace {

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The file a link names, relative targets taken from the link's folder.
std::string resolvedTarget(const std::string& link, const std::string& target) {
    const fs::path path(target);
    return path.is_absolute() ? target : (fs::path(link).parent_path() / path).string();
}

void restore(const std::string& backup, const std::string& link) {
    try {
        if (exists(link)) removeFile(link);
        if (exists(backup)) moveFile(backup, link);
    } catch (const std::exception& error) {
        log(3, std::string("Failed to restore backup (") + error.what() + ")");
    }
}

} // namespace

bool isValidVersion(const std::string& version) {
    static const std::regex pattern("[A-Za-z0-9][A-Za-z0-9._+-]*");
    return std::regex_match(version, pattern) && version.find("..") == std::string::npos;
}

bool isRelativeSubPath(const std::string& path) {
    const fs::path value(path);
    if (value.is_absolute() || value.has_root_name() || value.has_root_directory()) return false;
    for (const fs::path& part : value) {
        if (part == "..") return false;
    }
    return true;
}

bool installLinks(const std::string& link, const std::string& binary) {
    const std::string backup = link + ".old";
    try {
        if (exists(backup)) removeFile(backup);
        if (exists(link)) {
            moveFile(link, backup);
        } else {
            log(3, "Binary is missing from directory");
            const std::string installDir = getConfigStringOr("install-dir");
            if (logLevel() > 5 && !installDir.empty()) {
                try {
                    log(6, "Install dir contents: \n" + listInstallDir(installDir));
                } catch (const std::exception& error) {
                    log(3, std::string("Failed to dump directory contents: ") + error.what());
                }
            }
        }
    } catch (const std::exception& error) {
        log(3, std::string("Failed to backup existing binary (") + error.what() + ")");
        return false;
    }
    try {
        // Archives and plain downloads are written without the executable
        // bits: the service could not start the new release otherwise.
        fs::permissions(binary, fs::perms(0755), fs::perm_options::replace);
        createSymlink(binary, link);
        const std::string target = readLink(link);
        if (resolvedTarget(link, target) == binary && fs::is_regular_file(binary)) return true;
        log(3, "Failed to setup symlink (" + link + " -> " + target + " does not name " + binary + ")");
    } catch (const std::exception& error) {
        log(3, std::string("Failed to setup symlink (") + error.what() + ")");
    }
    restore(backup, link);
    return false;
}

std::string listInstallDir(const std::string& path) {
    std::string text = path;
    try {
        const std::string target = readLink(path);
        if (target != path) text += " -> " + target;
    } catch (const std::exception&) {
        text += " -> 'Failed to readlink'";
    }
    text += "\n";
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) {
        for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
            text += listInstallDir(entry.path().string());
        }
    }
    return text;
}

void purgeReleases(const std::string& installDir, const std::string& base, const std::string& keep,
                   const std::string& running) {
    if (getConfigIntOr("ReleaseManager.purge-old-versions", 1) == 0) return;
    // The base is a file name of our own; its '.' and the like are escaped so
    // that it matches only itself.
    const std::string quoted = std::regex_replace(base, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    const std::regex dated(quoted + R"(-(20[0-9][0-9]\.[0-1][0-9]-.*))");
    const std::regex built(quoted + R"(-(.*\.git\.[a-f0-9]{4,}))");
    if (logLevel() >= 7) log(7, "purgeReleases keep " + keep + " " + running);
    std::error_code error;
    fs::directory_iterator entries(installDir, error);
    if (error) {
        log(6, "purgeReleases directory iteration failed for " + installDir + " (" + error.message() + ")");
        return;
    }
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        std::smatch match;
        const bool folder = entry.is_directory(error) && !entry.is_symlink(error);
        const bool named = folder && (std::regex_match(name, match, dated) || std::regex_match(name, match, built));
        if (!named || match[1] == keep || match[1] == running) {
            if (logLevel() >= 7) log(7, "not removing " + name);
            continue;
        }
        std::error_code removal;
        fs::remove_all(entry.path(), removal);
        if (removal && removal != std::errc::no_such_file_or_directory) {
            log(6, "could not remove old version " + match[1].str() + " (" + removal.message() + ")");
            continue;
        }
        log(6, "removed old version " + match[1].str());
    }
}

} // namespace ReleaseInstall
