#include "agentlib/core/PlatformInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace {

// Removes the quoting of an os-release value: either quote style, with
// backslash escapes inside double quotes.
std::string unquoteOsReleaseValue(const std::string& raw) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        std::string out;
        const bool escapes = raw.front() == '"';
        for (size_t i = 1; i + 1 < raw.size(); ++i) {
            if (escapes && raw[i] == '\\' && i + 2 < raw.size()) {
                ++i;
            }
            out += raw[i];
        }
        return out;
    }
    return raw;
}

// The value goes into an HTTP header: no control characters, no non-ASCII.
std::string printableAscii(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += c;
        }
    }
    return out;
}

std::string readWholeFile(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

uint64_t uptimeSeconds() {
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec);
}

std::string compilerName() {
    return "gcc";
}

std::string buildArch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "arm";
#else
#error "unsupported build architecture"
#endif
}

std::string archNameForMachine(const std::string& unameMachine) {
    if (unameMachine == "x86_64" || unameMachine == "amd64") {
        return "x86_64";
    }
    if (unameMachine == "aarch64" || unameMachine == "arm64") {
        return "arm64";
    }
    if (unameMachine.size() == 4 && unameMachine[0] == 'i' && unameMachine.compare(2, 2, "86") == 0) {
        return "i686";
    }
    if (unameMachine.rfind("arm", 0) == 0) {
        return "arm";
    }
    return buildArch();
}

std::string machineArch() {
    utsname names{};
    if (uname(&names) != 0) {
        return buildArch();
    }
    return archNameForMachine(names.machine);
}

std::string exeSuffix() {
    return "";
}

std::string osNameFromOsRelease(const std::string& osReleaseText) {
    std::string prettyName, name, version;
    std::istringstream lines(osReleaseText);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = unquoteOsReleaseValue(line.substr(eq + 1));
        if (key == "PRETTY_NAME") {
            prettyName = value;
        } else if (key == "NAME") {
            name = value;
        } else if (key == "VERSION") {
            version = value;
        }
    }
    if (!prettyName.empty()) {
        return prettyName;
    }
    if (!name.empty() && !version.empty()) {
        return name + " " + version;
    }
    return name;
}

std::string osName() {
    std::string text = readWholeFile("/etc/os-release");
    if (text.empty()) {
        text = readWholeFile("/usr/lib/os-release");
    }
    std::string result = printableAscii(osNameFromOsRelease(text));
    if (!result.empty()) {
        return result;
    }
    utsname names{};
    if (uname(&names) == 0) {
        return printableAscii(std::string(names.sysname) + " " + names.release);
    }
    if (logLevel() >= 4) {
        log(4, "Cannot get OS version information");
    }
    return "Linux";
}

bool isElevated() {
    return geteuid() == 0;
}

std::string tenantSecret() {
    return config().getString("tenant-secret");
}
