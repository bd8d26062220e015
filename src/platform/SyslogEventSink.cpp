#include "agentlib/core/ControlCharacters.h"
#include "platform/SyslogEventSink.h"
#include "platform/FolderModes.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// syslog(3) keeps the ident pointer: the texts live for the whole process.
std::mutex g_syslogMutex;
const char* stableIdent(const std::string& ident) {
    static auto* idents = new std::set<std::string>();
    return idents->insert(ident).first->c_str();
}

int priorityFor(int type) {
    switch (type) {
    case 1: return LOG_ERR;
    case 2: return LOG_WARNING;
    default: return LOG_INFO;
    }
}

}  // namespace

SyslogEventSink::SyslogEventSink(std::string fallbackFile, std::string socketPath)
    : m_fallbackFile(std::move(fallbackFile)), m_socketPath(std::move(socketPath)) {}

std::string SyslogEventSink::formatMessage(const EventRecord& event) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", event.id);
    return replaceControlCharacters("[" + std::string(id) + " " + event.symbolicName + "] " + event.text, ' ');
}

bool SyslogEventSink::syslogAvailable() const {
    // syslog(3) talks to /dev/log only; any other socket path is a test's.
    struct stat st {};
    return m_socketPath == _PATH_LOG && ::stat(m_socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void SyslogEventSink::write(const EventRecord& event) {
    const std::string message = formatMessage(event);
    if (syslogAvailable()) {
        writeSyslog(event, message);
    } else {
        appendToFile(event, message);
    }
}

void SyslogEventSink::writeSyslog(const EventRecord& event, const std::string& message) {
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    ::openlog(stableIdent(replaceControlCharacters(event.source, ' ')), LOG_PID, LOG_DAEMON);
    ::syslog(priorityFor(event.type), "%s", message.c_str());
}

void SyslogEventSink::appendToFile(const EventRecord& event, const std::string& message) {
    if (m_fallbackFile.empty()) return;
    const auto folder = std::filesystem::path(m_fallbackFile).parent_path();
    if (!folder.empty()) createFolders(folder.string(), 0755);
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = std::string(stamp) + " " + replaceControlCharacters(event.source, ' ') + "[" +
                             std::to_string(::getpid()) + "]: " + message + "\n";
    const int fd = ::open(m_fallbackFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return;
    // One write per line: O_APPEND keeps lines of several processes whole.
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}
