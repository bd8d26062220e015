#include "agentlib/core/FileOperations.h"
#include "platform/ServiceRunFiles.h"

#include "platform/FolderModes.h"

#include "agentlib/core/SystemError.h"
#include "platform/TrustedPath.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a claim waits out processes that only look at the lock.
constexpr std::chrono::seconds kProbeWait{2};

std::string readAll(int fd) {
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 4096) break;  // our files are a few lines
    }
    return text;
}

bool parseNumber(const std::string& text, uint32_t& out) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, out);
    return result.ec == std::errc() && result.ptr == end && !text.empty();
}

}  // namespace

std::string servicePidPath(const std::string& name) {
    return serviceRunFolder() + "/" + name + ".pid";
}

std::string serviceStatusPath(const std::string& name) {
    return serviceRunFolder() + "/" + name + ".status";
}

int prepareServiceRunFolder(std::string& errorText) {
    const std::string folder = serviceRunFolder();
    if (const int code = createFolders(folder, 0755); code != 0) {
        errorText = "Cannot create the run folder " + folder + ": " + systemErrorText(code);
        return code;
    }
    const std::string reason = untrustedPathReason(folder);
    if (!reason.empty()) {
        errorText = "The run folder " + folder + " is " + reason;
        return EPERM;
    }
    return 0;
}

ServiceInstanceLock::~ServiceInstanceLock() {
    if (m_fd < 0) return;
    // Removed while still locked, so a newcomer never locks a file that is
    // about to disappear under it.
    ::unlink(m_path.c_str());
    ::close(m_fd);
}

int ServiceInstanceLock::acquire(const std::string& name, std::string& errorText) {
    if (const int code = prepareServiceRunFolder(errorText); code != 0) return code;
    m_path = servicePidPath(name);
    const auto probesGiveUpAt = std::chrono::steady_clock::now() + kProbeWait;
    for (;;) {
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            const int code = errno;
            errorText = "Cannot open " + m_path + ": " + systemErrorText(code);
            return code;
        }
        // Readable by the status console whatever the umask was.
        setExactMode(fd, 0644);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            // Whoever asks whether the service runs holds a shared lock for a
            // moment (the service manager asks every few milliseconds while
            // it waits for this very claim); only a running service holds
            // the exclusive one. Wait such a question out.
            if (code == EWOULDBLOCK && ::flock(fd, LOCK_SH | LOCK_NB) == 0 &&
                std::chrono::steady_clock::now() < probesGiveUpAt) {
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::string holder = readAll(fd);
            ::close(fd);
            if (code == EWOULDBLOCK) {
                errorText = "Service " + name + " is already running (pid " +
                            holder.substr(0, holder.find('\n')) + ")";
            } else {
                errorText = "Cannot lock " + m_path + ": " + systemErrorText(code);
            }
            return code;
        }
        // The previous holder may have removed the file between our open and
        // our lock: then we hold a lock nobody else can see; open again.
        struct stat opened {};
        struct stat present {};
        if (::fstat(fd, &opened) == 0 && ::lstat(m_path.c_str(), &present) == 0 &&
            opened.st_dev == present.st_dev && opened.st_ino == present.st_ino) {
            m_fd = fd;
            break;
        }
        ::close(fd);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(m_fd, 0) != 0 || !writeAll(m_fd, pid)) {
        const int code = errno;
        errorText = "Cannot write " + m_path + ": " + systemErrorText(code);
        ::close(m_fd);
        m_fd = -1;
        return code;
    }
    return 0;
}

std::optional<int> runningServicePid(const std::string& name) {
    const int fd = ::open(servicePidPath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::optional<int> pid;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        std::string text = readAll(fd);
        text = text.substr(0, text.find('\n'));
        uint32_t number = 0;
        if (parseNumber(text, number) && number > 0 && number < (1U << 30)) pid = static_cast<int>(number);
    }
    ::close(fd);
    return pid;
}

int writeServiceStatusFile(const std::string& name, const ServiceStatus& status) {
    const std::string path = serviceStatusPath(name);
    std::ostringstream text;
    text << "State=" << serviceStateName(status.state) << "\n"
         << "Checkpoint=" << status.checkpoint << "\n"
         << "ControlsAccepted=" << status.controlsAccepted << "\n"
         << "ExitCode=" << status.exitCode << "\n"
         << "WaitHint=" << status.waitHint << "\n"
         << "Pid=" << status.pid << "\n"
         << "Time=" << static_cast<long long>(std::time(nullptr)) << "\n";
    std::string temp;
    const int fd = createUniqueFile(path + ".tmp.", 0644, temp);
    if (fd < 0) return errno;
    const bool written = writeAll(fd, text.str());
    const int code = written ? 0 : errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = written ? errno : code;
        ::unlink(temp.c_str());
        return error;
    }
    return 0;
}

std::optional<ServiceStatus> readServiceStatusFile(const std::string& name) {
    const int fd = ::open(serviceStatusPath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::istringstream in(readAll(fd));
    ::close(fd);
    ServiceStatus status;
    bool haveState = false;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        uint32_t number = 0;
        if (key == "State") {
            const auto state = serviceStateFromName(value);
            if (!state) return std::nullopt;
            status.state = *state;
            haveState = true;
        } else if (key == "Pid") {
            if (!parseNumber(value, number)) return std::nullopt;
            status.pid = static_cast<int>(number);
        } else if (key == "Checkpoint" || key == "ControlsAccepted" || key == "ExitCode" || key == "WaitHint") {
            if (!parseNumber(value, number)) return std::nullopt;
            if (key == "Checkpoint") status.checkpoint = number;
            if (key == "ControlsAccepted") status.controlsAccepted = number;
            if (key == "ExitCode") status.exitCode = number;
            if (key == "WaitHint") status.waitHint = number;
        }
    }
    if (!haveState) return std::nullopt;
    return status;
}
