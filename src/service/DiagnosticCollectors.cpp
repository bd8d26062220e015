#include "service/DiagnosticCollectors.h"

#include "agentlib/core/Log.h"
#include "platform/FirewallBackend.h"
#include "platform/RegistryException.h"
#include "platform/TrustedPath.h"
#include "service/AgentRegistry.h"
#include "service/ScriptRun.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

constexpr int64_t kCommandTimeoutMs = 30000;
constexpr std::size_t kCommandMaxOutput = 1 << 20;
constexpr int kListingDepth = 4;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits output into lines, dropping "\r" before "\n"; a last line without
// a line feed is kept.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The mount table escapes blanks and a few others as backslash and three
// octal digits.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool isDiskFileSystem(const std::string& device, const std::string& type) {
    static const std::set<std::string> disk = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat",
                                               "f2fs", "zfs",  "ntfs", "ntfs3", "jfs", "reiserfs"};
    return device.rfind("/dev/", 0) == 0 || disk.count(type) != 0;
}

bool isSecretName(const std::string& name) {
    const std::string l = lower(name);
    for (const char* part : {"secret", "pass", "token", "key", "credential"}) {
        if (l.find(part) != std::string::npos) return true;
    }
    return false;
}

// proxy-user and proxy-pass, compared over the value name's length: a
// leading part of either (the unnamed value included) is left out too.
bool isLeftOut(const std::string& name) {
    const std::string l = lower(name);
    for (const std::string full : {"proxy-user", "proxy-pass"}) {
        if (l.size() <= full.size() && full.compare(0, l.size(), l) == 0) return true;
    }
    return false;
}

std::string userName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    struct group entry {};
    struct group* found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->gr_name;
    return "gid " + std::to_string(gid);
}

std::string rwx(mode_t mode, int shift) {
    std::string out;
    out += (mode >> shift) & 4 ? 'r' : '-';
    out += (mode >> shift) & 2 ? 'w' : '-';
    out += (mode >> shift) & 1 ? 'x' : '-';
    return out;
}

void listFolder(LineList list, const std::filesystem::path& root, const std::filesystem::path& folder,
                int depth, std::size_t& left) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        if (left == 0) return;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        const std::string relative = entry.path().lexically_relative(root).string();
        if (S_ISLNK(st.st_mode)) {
            std::error_code linkError;
            const auto target = std::filesystem::read_symlink(entry.path(), linkError);
            appendEscapedLine(list, "link " + relative + " -> " + target.string());
            --left;
        } else if (S_ISDIR(st.st_mode)) {
            if (depth < kListingDepth) listFolder(list, root, entry.path(), depth + 1, left);
        } else if (S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            appendEscapedLine(list, std::string(mode) + " " + std::to_string(st.st_size) + " " + relative);
            --left;
        }
    }
}

void appendRuleLines(LineList list, const FirewallRule& rule) {
    auto line = [&](const std::string& text) { appendEscapedLine(list, text); };
    if (!rule.name.empty()) line("Name: " + rule.name);
    if (!rule.description.empty()) line("Description: " + rule.description);
    if (!rule.applicationName.empty()) line("Application Name: " + rule.applicationName);
    if (rule.protocol == 6) line("IP Protocol: TCP");
    if (rule.protocol == 17) line("IP Protocol: UDP");
    if (rule.protocol == 0 || rule.protocol == 1) {
        line("ICMP TypeCode: " + rule.icmpTypesAndCodes);
    } else {
        line("Local Ports: " + rule.localPorts);
    }
    std::string profiles = "Profiles: ";
    const std::pair<int, const char*> table[] = {{1, "domain"}, {2, "private"}, {4, "public"}};
    for (const auto& [bit, name] : table) {
        if (rule.profiles & bit) profiles += std::string(name) + " ";
    }
    line(profiles);
    if (rule.direction == 1) line("Direction: In");
    if (rule.direction == 2) line("Direction: Out");
    if (rule.action == 0) line("Action: Block");
    if (rule.action == 1) line("Action: Allow");
    line(std::string("Enabled: ") + (rule.enabled ? "True" : "False"));
}

// Rules of the host firewall that name the collector, from nft's JSON.
void appendHostRules(LineList list) {
    const ScriptRunResult run = runProgram("nft", {"nft", "-j", "list", "ruleset"}, "", kCommandTimeoutMs,
                                           kCommandMaxOutput);
    if (!run.started) {
        // A host without nft keeps its firewall by other means, or has none:
        // nothing to list and nothing wrong, so the document says so and the
        // log line is a debug one, not a warning at every machine ping.
        appendEscapedLine(list, "Host firewall rules: nft not available (" + run.error + ")");
        if (logLevel() >= 6) log(6, "Host firewall not read: " + run.error);
        return;
    }
    if (run.exitStatus != 0 || run.truncated) {
        if (logLevel() >= 4) log(4, "Failed to read the host firewall: nft exit status " + std::to_string(run.exitStatus));
        return;
    }
    try {
        Poco::JSON::Parser parser;
        const auto root = parser.parse(run.output).extract<Poco::JSON::Object::Ptr>();
        const auto items = root->getArray("nftables");
        std::size_t shown = 0;
        for (std::size_t i = 0; items && i < items->size(); ++i) {
            const auto item = items->getObject(static_cast<unsigned>(i));
            if (!item || !item->has("rule")) continue;
            const auto rule = item->getObject("rule");
            const std::string comment = rule->optValue<std::string>("comment", "");
            const std::string table = rule->optValue<std::string>("table", "");
            const std::string chain = rule->optValue<std::string>("chain", "");
            if (lower(comment + " " + table + " " + chain).find("kesto") == std::string::npos) continue;
            appendEscapedLine(list, "Host rule: " + rule->optValue<std::string>("family", "") + " " + table + " " +
                                        chain + " handle " +
                                        std::to_string(rule->optValue<int>("handle", 0)) +
                                        (comment.empty() ? "" : " comment " + comment));
            ++shown;
        }
        appendEscapedLine(list, "Host firewall rules naming Kesto: " + std::to_string(shown));
    } catch (const std::exception& e) {
        if (logLevel() >= 4) log(4, std::string("Failed to render firewall settings: ") + e.what());
    }
}

}  // namespace

LineList newLineList() {
    return new Poco::JSON::Array();
}

void appendEscapedLine(LineList list, const std::string& text) {
    const std::string line = text.substr(0, text.find('\0'));
    const bool plain =
        std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (plain) {
        list->add(line);
        return;
    }
    std::string out;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (byte >= 0x20 && byte <= 0x7E) {
                out.push_back(c);
            } else {
                char code[8];
                std::snprintf(code, sizeof code, "U+%04x", byte);
                out += code;
            }
        }
    }
    list->add(out);
}

LineList tailFile(const std::string& path, std::size_t n) {
    LineList list = newLineList();
    std::ifstream in(path);
    if (!in) return list;
    std::deque<std::string> kept;
    for (std::string line; std::getline(in, line);) {
        kept.push_back(std::move(line));
        if (kept.size() > n) kept.pop_front();
    }
    for (const auto& line : kept) appendEscapedLine(list, line);
    return list;
}

LineList commandOutput(LineList list, const std::string& shownCommand, const std::vector<std::string>& argv,
                       const LinePredicate& predicate) {
    if (argv.empty()) {
        appendEscapedLine(list, "Could not read output from " + shownCommand);
        return list;
    }
    const ScriptRunResult run = runProgram(argv[0], argv, "", kCommandTimeoutMs, kCommandMaxOutput);
    if (!run.started) {
        appendEscapedLine(list, "Could not read output from " + shownCommand);
        return list;
    }
    appendEscapedLine(list, shownCommand);
    for (const auto& line : splitLines(run.output)) {
        if (predicate(line)) appendEscapedLine(list, line);
    }
    if (run.truncated) appendEscapedLine(list, "(output cut at " + std::to_string(kCommandMaxOutput) + " bytes)");
    if (run.timedOut) appendEscapedLine(list, "(stopped after " + std::to_string(kCommandTimeoutMs) + " ms)");
    return list;
}

bool acceptAnyLine(const std::string&) {
    return true;
}

bool isNotHotfixLine(const std::string& line) {
    static const std::regex hotfix("KB[0-9]{5,}");
    return !std::regex_search(line, hotfix);
}

LineList fileLines(LineList list, const std::string& heading, const std::string& path,
                   const LinePredicate& predicate) {
    appendEscapedLine(list, heading);
    std::ifstream in(path);
    if (!in) {
        appendEscapedLine(list, "Could not read " + path);
        return list;
    }
    std::size_t count = 0;
    for (std::string line; std::getline(in, line) && count < 2000; ++count) {
        if (predicate(line)) appendEscapedLine(list, line);
    }
    return list;
}

LineList hostLookup(LineList list, const std::string& host, const std::string& resolvConf) {
    appendEscapedLine(list, "getaddrinfo " + host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME | AI_ADDRCONFIG;
    addrinfo* results = nullptr;
    const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (error != 0) {
        appendEscapedLine(list, std::string("lookup failed: ") + ::gai_strerror(error));
    } else {
        if (results && results->ai_canonname) appendEscapedLine(list, std::string("Name: ") + results->ai_canonname);
        for (addrinfo* at = results; at; at = at->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* address = at->ai_family == AF_INET
                                      ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr)
                                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr);
            if (::inet_ntop(at->ai_family, address, text, sizeof text)) {
                appendEscapedLine(list, std::string("Address: ") + text);
            }
        }
        ::freeaddrinfo(results);
    }
    std::ifstream in(resolvConf);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("nameserver", 0) == 0 || line.rfind("search", 0) == 0) appendEscapedLine(list, line);
    }
    return list;
}

LineList folderListing(LineList list, const std::string& folder, std::size_t maxLines) {
    appendEscapedLine(list, "listing of " + folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        appendEscapedLine(list, "Could not read " + folder);
        return list;
    }
    std::size_t left = maxLines;
    listFolder(list, folder, folder, 0, left);
    if (left == 0) appendEscapedLine(list, "(listing cut at " + std::to_string(maxLines) + " lines)");
    return list;
}

LineList diskSpace(const std::string& mountsFile) {
    LineList list = newLineList();
    std::ifstream in(mountsFile);
    if (!in) {
        appendEscapedLine(list, "Could not read " + mountsFile + " " + std::to_string(errno));
        return list;
    }
    appendEscapedLine(list, "drive total free avail (megabytes)");
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string device;
        std::string mount;
        std::string type;
        if (!(fields >> device >> mount >> type)) continue;  // not a mount line
        if (!isDiskFileSystem(device, type)) continue;
        mount = unescapeMountField(mount);
        if (!seen.insert(mount).second) continue;
        struct statvfs st {};
        if (::statvfs(mount.c_str(), &st) != 0) {
            appendEscapedLine(list, mount + " statvfs failed " + std::to_string(errno));
            continue;
        }
        const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        const uint64_t total = (static_cast<uint64_t>(st.f_blocks) * unit) >> 20;
        const uint64_t free = (static_cast<uint64_t>(st.f_bfree) * unit) >> 20;
        const uint64_t avail = (static_cast<uint64_t>(st.f_bavail) * unit) >> 20;
        appendEscapedLine(list, mount + " " + std::to_string(total) + " " + std::to_string(free) + " " +
                                    std::to_string(avail));
    }
    return list;
}

LineList registryValues() {
    LineList list = newLineList();
    std::vector<RegistryValue> values;
    try {
        RegistryKey key(kAgentRegistryKey, true);
        values = key.typedValues();
    } catch (const RegistryException& e) {
        appendEscapedLine(list, "Unable to open registry key " + std::to_string(static_cast<unsigned>(e.code())));
        return list;
    } catch (const std::exception& e) {
        appendEscapedLine(list, std::string("Unable to open registry key ") + e.what());
        return list;
    }
    for (const auto& value : values) {
        if (isLeftOut(value.name)) continue;
        std::string shown;
        if (isSecretName(value.name)) {
            shown = "<redacted>";
        } else {
            switch (value.type) {
            case RegistryType::Sz:
            case RegistryType::ExpandSz: shown = value.data; break;
            case RegistryType::Dword: shown = std::to_string(value.dword); break;
            default: shown = "<type " + std::to_string(static_cast<uint32_t>(value.type)) + ">"; break;
            }
        }
        appendEscapedLine(list, value.name + ": " + shown);
    }
    return list;
}

LineList permissionSettings(LineList list, const std::string& folder) {
    appendEscapedLine(list, "");
    appendEscapedLine(list, "**** Permission Settings ****");
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        appendEscapedLine(list, "Failed to read ACL entries on '" + folder + "'.");
        appendEscapedLine(list, "");
        return list;
    }
    appendEscapedLine(list, "Owner: /" + userName(st.st_uid));
    appendEscapedLine(list, "Group: /" + groupName(st.st_gid));
    char mode[32];
    std::snprintf(mode, sizeof mode, "Mode: 0%04o", static_cast<unsigned>(st.st_mode & 07777));
    appendEscapedLine(list, mode);
    appendEscapedLine(list, "  User: " + rwx(st.st_mode, 6));
    appendEscapedLine(list, "  Group: " + rwx(st.st_mode, 3));
    appendEscapedLine(list, "  Other: " + rwx(st.st_mode, 0));
    if (st.st_mode & S_ISUID) appendEscapedLine(list, "  SETUID");
    if (st.st_mode & S_ISGID) appendEscapedLine(list, "  SETGID");
    if (st.st_mode & S_ISVTX) appendEscapedLine(list, "  STICKY");
    const std::string untrusted = untrustedReason(st);
    appendEscapedLine(list, untrusted.empty() ? "Writable by the owner alone" : "Not trusted: " + untrusted);
    appendEscapedLine(list, "");
    return list;
}

LineList firewallSettings(LineList list) {
    try {
        const auto backend = firewallBackend();
        appendEscapedLine(list, "******************************************");
        appendEscapedLine(list, "Firewall rules of the collector:");
        if (backend) {
            for (const auto& rule : backend->rules()) {
                if (rule.grouping == "Kesto") appendRuleLines(list, rule);
            }
        }
        appendEscapedLine(list, "");
    } catch (const std::exception& e) {
        if (logLevel() >= 4) log(4, std::string("Failed to render firewall settings: ") + e.what());
    }
    appendHostRules(list);
    return list;
}
