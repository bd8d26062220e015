#include "agentlib/core/ControlCharacters.h"
#include "platform/ProcessServiceManager.h"

#include "platform/FolderModes.h"

#include "platform/LineEscape.h"
#include "platform/ServiceRunFiles.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// What the launching children report through the pipe.
struct LaunchReport {
    int kind;   // 0: the service's pid, 1: fork failed, 2: exec failed
    int value;  // pid or errno
};

void report(int fd, int kind, int value) {
    const LaunchReport r{kind, value};
    // Async-signal-safe: the only thing a forked child of a threaded process
    // may do before exec.
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

// The recorded path with links resolved, as /proc/<pid>/exe shows it.
std::string canonicalPath(const std::string& path) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    return ec ? path : canonical.string();
}

std::string processExecutable(int pid) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    if (ec) return std::string();
    // A binary replaced while it runs (an upgrade) still is the service's.
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
        target.resize(target.size() - deleted.size());
    }
    return target;
}

// Where the sibling's repair moves an executable aside before it puts
// another in its place (the install folder's "<name>.old"): a process
// started from the file just before the move runs on from there.
std::string movedAsidePath(const std::string& binaryPath) {
    const std::filesystem::path recorded(binaryPath);
    return canonicalPath(recorded.parent_path().string()) + "/" + recorded.filename().string() + ".old";
}

// The record line of a service marked for deletion.
constexpr const char* kMarkedField = "MarkedForDeletion";

// 0, or the errno of the write that failed.
int writeAll(int fd, const std::string& content) {
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return errno;
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

// A zombie still answers kill(pid, 0).
bool processGone(int pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
           line[close + 2] == 'X';
}

}  // namespace

int launchDetached(const std::string& path, const std::string& envName, const std::string& envValue) {
    // Everything the children need is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> environment;
    const std::string prefix = envName + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*entry);
    }
    environment.push_back(prefix + envValue);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argv0 = path;
    char* argv[] = {argv0.data(), nullptr};

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    const pid_t child = ::fork();
    if (child < 0) {
        const int code = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return -code;
    }
    if (child == 0) {
        ::setsid();
        const pid_t service = ::fork();
        if (service < 0) {
            report(fds[1], 1, errno);
            ::_exit(1);
        }
        if (service > 0) {
            report(fds[1], 0, service);
            ::_exit(0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        // Nothing of the launcher but the report pipe survives the exec.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGPWR, SIGUSR1, SIGUSR2}) ::signal(sig, SIG_DFL);
        if (::chdir("/") != 0) {
            report(fds[1], 2, errno);
            ::_exit(127);
        }
        ::execve(path.c_str(), argv, envp.data());
        report(fds[1], 2, errno);
        ::_exit(127);
    }
    ::close(fds[1]);
    int pid = -EIO;
    LaunchReport r{};
    for (;;) {
        const ssize_t n = ::read(fds[0], &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof r)) break;
        pid = r.kind == 0 ? r.value : -r.value;
        if (r.kind != 0) break;
    }
    ::close(fds[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

ProcessServiceManager::ProcessServiceManager(int startTimeoutMs) : m_startTimeoutMs(startTimeoutMs) {}

bool ProcessServiceManager::isValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string ProcessServiceManager::recordPath(const std::string& name) const {
    return serviceRecordFolder() + "/" + name + ".service";
}

int ProcessServiceManager::create(const ServiceRecord& record) {
    if (!isValidName(record.name) || record.binaryPath.empty() || record.binaryPath.front() != '/' ||
        hasControlCharacter(record.binaryPath)) {
        return EINVAL;
    }
    if (const int error = createFolders(serviceRecordFolder(), 0755); error != 0) return error;
    std::ostringstream text;
    text << "BinaryPath=" << escapeLineField(record.binaryPath) << "\n"
         << "DisplayName=" << escapeLineField(record.displayName) << "\n"
         << "Description=" << escapeLineField(record.description) << "\n"
         << "StartType=" << record.startType << "\n";
    const std::string path = recordPath(record.name);
    // Made new under a name no one can guess: a file or link put in place
    // of a predictable name is never written through.
    std::string temp;
    const int fd = createUniqueFile(path + ".tmp.", 0644, temp);
    if (fd < 0) return errno;
    // Written whole and new: no mark for deletion of an earlier record of
    // the name carries over.
    int error = writeAll(fd, text.str());
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // link() refuses an existing name: two installers never both create.
    const int code = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(temp.c_str());
    // A record still being removed is not one to install over: its service
    // would never start again (Windows refuses it the same way).
    if (code == EEXIST) {
        const auto existing = readRecord(record.name);
        if (existing && existing->markedForDeletion) return EIDRM;
    }
    return code;
}

int ProcessServiceManager::remove(const std::string& name) {
    if (!isValidName(name)) return ENOENT;
    return ::unlink(recordPath(name).c_str()) == 0 ? 0 : errno;
}

std::optional<ServiceRecord> ProcessServiceManager::record(const std::string& name) {
    const auto stored = readRecord(name);
    if (!stored) return std::nullopt;
    return stored->record;
}

std::optional<ProcessServiceManager::StoredRecord> ProcessServiceManager::readRecord(const std::string& name) const {
    if (!isValidName(name)) return std::nullopt;
    std::ifstream in(recordPath(name));
    if (!in) return std::nullopt;
    StoredRecord stored;
    ServiceRecord& record = stored.record;
    record.name = name;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        std::string value;
        if (!unescapeLineField(line.substr(eq + 1), value)) return std::nullopt;
        if (key == "BinaryPath") record.binaryPath = value;
        if (key == "DisplayName") record.displayName = value;
        if (key == "Description") record.description = value;
        if (key == "StartType") record.startType = std::atoi(value.c_str());
        if (key == kMarkedField) stored.markedForDeletion = value == "1";
    }
    if (record.binaryPath.empty()) return std::nullopt;
    return stored;
}

int ProcessServiceManager::markForDeletion(const std::string& name) {
    const auto stored = readRecord(name);
    if (!stored) return ENOENT;
    if (stored->markedForDeletion) return 0;
    // Added to the record in place, not written anew: a record that a
    // removal takes away meanwhile is never brought back by its mark.
    const int fd = ::open(recordPath(name).c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // A record written by hand may lack its last line break.
    char last = '\n';
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    int error = writeAll(fd, std::string(last == '\n' ? "" : "\n") + kMarkedField + "=1\n");
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

int ProcessServiceManager::query(const std::string& name, ServiceStatus& status) {
    if (!record(name)) return ENOENT;
    status = ServiceStatus();
    const auto pid = runningServicePid(name);
    const auto reported = readServiceStatusFile(name);
    if (!pid) {
        // Not running: stopped, with the exit code of its last report.
        if (reported && reported->state == kServiceStopped) status.exitCode = reported->exitCode;
        return 0;
    }
    if (reported && reported->pid == *pid) {
        status = *reported;
    } else {
        status.state = kServiceStartPending;
        status.pid = *pid;
    }
    return 0;
}

int ProcessServiceManager::waitForClaim(const std::string& name, int pid) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_startTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto holder = runningServicePid(name);
        if (holder && *holder == pid) return 0;
        // Ended without the name: taken by a start that came first (the
        // sibling's check, an installer), or the service failed.
        if (processGone(pid)) return runningServicePid(name) ? EALREADY : ECHILD;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;  // started, only slow to claim its name
}

int ProcessServiceManager::start(const std::string& name) {
    const auto service = readRecord(name);
    if (!service) return ENOENT;
    if (service->markedForDeletion) return EIDRM;
    if (runningServicePid(name)) return EALREADY;
    std::string errorText;
    if (const int code = prepareServiceRunFolder(errorText); code != 0) return code;
    const int pid = launchDetached(service->record.binaryPath, kServiceNameVariable, name);
    if (pid < 0) return -pid;
    if (const int code = waitForClaim(name, pid); code != 0) return code;
    // Marked or removed while the process came up: the uninstall may have
    // looked for a running process before this one held the name, and would
    // leave it running, started again by nobody and stopped by nobody.
    const auto now = readRecord(name);
    if (now && !now->markedForDeletion) return 0;
    signalStop(pid, service->record.binaryPath);
    return now ? EIDRM : ENOENT;
}

int ProcessServiceManager::signalStop(int pid, const std::string& binaryPath) {
    const std::string running = processExecutable(pid);
    if (running != canonicalPath(binaryPath) && running != movedAsidePath(binaryPath)) return EPERM;
    if (::kill(pid, SIGTERM) != 0) return errno;
    // A stopped (hung) process takes the TERM only once it runs again.
    ::kill(pid, SIGCONT);
    return 0;
}

int ProcessServiceManager::stop(const std::string& name) {
    const auto service = record(name);
    if (!service) return ENOENT;
    const auto pid = runningServicePid(name);
    if (!pid) return ESRCH;
    // The lock holder wrote the pid; still, signal only our own executable.
    return signalStop(*pid, service->binaryPath);
}
