#include "agentlib/core/FileOperations.h"
#include "platform/FirewallRuleStore.h"
#include "platform/FolderModes.h"

#include "platform/LineEscape.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_backendMutex;
std::shared_ptr<FirewallBackend> g_backend;

// A damaged escape keeps the field's raw text rather than dropping the rule.
std::string unescape(const std::string& text) {
    std::string out;
    return unescapeLineField(text, out) ? out : text;
}

int toInt(const std::string& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 0));
}

int readAll(int fd, std::string& out) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string firewallStateFolder() {
    const char* state = secure_getenv("KESTO_STATE_DIR");
    if (state != nullptr && *state != '\0') return std::string(state) + "/firewall";
    return "/var/lib/kesto/firewall";
}

std::shared_ptr<FirewallBackend> firewallBackend() {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    if (g_backend) return g_backend;
    return std::make_shared<FirewallRuleStore>(firewallStateFolder());
}

void setFirewallBackend(std::shared_ptr<FirewallBackend> backend) {
    std::lock_guard<std::mutex> lock(g_backendMutex);
    g_backend = std::move(backend);
}

FirewallRuleStore::FirewallRuleStore(std::string folder) : m_folder(std::move(folder)) {}

std::string FirewallRuleStore::render(const std::vector<FirewallRule>& rules) {
    std::string out = "#kesto-firewall v1\n";
    for (const auto& r : rules) {
        out += "Name=" + escapeLineField(r.name) + "\tDescription=" + escapeLineField(r.description) +
               "\tProtocol=" + std::to_string(r.protocol) + "\tDirection=" + std::to_string(r.direction) +
               "\tGrouping=" + escapeLineField(r.grouping) + "\tProfiles=" + std::to_string(r.profiles) +
               "\tAction=" + std::to_string(r.action) + "\tEnabled=" + (r.enabled ? "1" : "0") +
               "\tApplicationName=" + escapeLineField(r.applicationName) +
               "\tLocalPorts=" + escapeLineField(r.localPorts) +
               "\tIcmpTypesAndCodes=" + escapeLineField(r.icmpTypesAndCodes) + "\n";
    }
    return out;
}

std::vector<FirewallRule> FirewallRuleStore::parse(const std::string& text) {
    std::vector<FirewallRule> rules;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        FirewallRule rule;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            const std::size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = field.substr(0, eq);
            const std::string value = unescape(field.substr(eq + 1));
            if (key == "Name") rule.name = value;
            else if (key == "Description") rule.description = value;
            else if (key == "Protocol") rule.protocol = toInt(value);
            else if (key == "Direction") rule.direction = toInt(value);
            else if (key == "Grouping") rule.grouping = value;
            else if (key == "Profiles") rule.profiles = toInt(value);
            else if (key == "Action") rule.action = toInt(value);
            else if (key == "Enabled") rule.enabled = value == "1";
            else if (key == "ApplicationName") rule.applicationName = value;
            else if (key == "LocalPorts") rule.localPorts = value;
            else if (key == "IcmpTypesAndCodes") rule.icmpTypesAndCodes = value;
        }
        if (!rule.name.empty()) rules.push_back(std::move(rule));
    }
    return rules;
}

int FirewallRuleStore::open() {
    if (const int error = createFolders(m_folder, 0755); error != 0) return error;
    if (::chmod(m_folder.c_str(), 0700) != 0) return errno;
    return 0;
}

int FirewallRuleStore::change(const std::function<void(std::vector<FirewallRule>&)>& edit) {
    if (const int code = open(); code != 0) return code;
    const std::string lockPath = m_folder + "/.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return errno;
    int code = 0;
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            code = errno;
            break;
        }
    }
    if (code == 0) {
        std::string text;
        const int in = ::open((m_folder + "/rules").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in >= 0) {
            code = readAll(in, text);
            ::close(in);
        } else if (errno != ENOENT) {
            code = errno;
        }
        if (code == 0) {
            std::vector<FirewallRule> rules = parse(text);
            edit(rules);
            const std::string temp = m_folder + "/rules.tmp";
            const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out < 0) {
                code = errno;
            } else {
                code = writeAll(out, render(rules)) ? 0 : errno;
                if (code == 0 && ::fsync(out) != 0) code = errno;
                ::close(out);
                if (code == 0 && ::rename(temp.c_str(), (m_folder + "/rules").c_str()) != 0) code = errno;
            }
        }
    }
    ::close(lock);
    return code;
}

int FirewallRuleStore::add(const FirewallRule& rule) {
    return change([&rule](std::vector<FirewallRule>& rules) { rules.push_back(rule); });
}

int FirewallRuleStore::remove(const std::string& name) {
    return change([&name](std::vector<FirewallRule>& rules) {
        std::erase_if(rules, [&name](const FirewallRule& r) { return r.name == name; });
    });
}

std::vector<FirewallRule> FirewallRuleStore::rules() {
    std::string text;
    const int in = ::open((m_folder + "/rules").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return {};
    readAll(in, text);
    ::close(in);
    return parse(text);
}
