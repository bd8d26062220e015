#include "agentlib/shell/ShellProtectedSettings.h"

#include <Poco/String.h>

#include <array>

#include "agentlib/shell/ShellText.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& text, const char* suffix) {
    const std::string end(suffix);
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

bool isProtectedSetting(const std::string& key) {
    const std::string lower = Poco::toLower(Poco::trim(key));
    // Where it connects, and as whom.
    static const std::array<const char*, 4> kPrefixes = {"tenant", "proxy", "install-dir", "log-dir"};
    for (const char* prefix : kPrefixes) {
        if (startsWith(lower, prefix)) return true;
    }
    static const std::array<const char*, 4> kExact = {"agent-exe", "agent-shell-arg", "agent-shell-cmd-arg",
                                                      "extra-config-path"};
    for (const char* name : kExact) {
        if (lower == name) return true;
    }
    // Addresses of services, files and folders of any subsystem.
    static const std::array<const char*, 5> kSuffixes = {"url", "-dir", "-path", "-file", "-folder"};
    for (const char* suffix : kSuffixes) {
        if (endsWith(lower, suffix)) return true;
    }
    // What it trusts.
    static const std::array<const char*, 6> kParts = {"pubkey", "ca-file", "ca-bundle", "cert", "access-key",
                                                      "log-name"};
    for (const char* part : kParts) {
        if (contains(lower, part)) return true;
    }
    return isSecretSetting(key);
}
