#include "agentlib/core/BoundedRun.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Exception.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

[[noreturn]] void fail(const std::string& what, int error) {
    throw Poco::SystemException(what + ": " + std::strerror(error), error);
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

int statusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
            int writeEnd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 2);
    // Descriptors the service opened without close-on-exec stay with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so a time-out ends what the program started too;
    // and the signal state of a fresh program, not the service's.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) fail("cannot start " + program, error);
    return pid;
}

// Waits for the program until the deadline; false when it passed first.
bool waitUntil(pid_t pid, Clock::time_point deadline, int& status) {
    Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() >= 0) {
        pollfd ready{process.get(), POLLIN, 0};
        for (;;) {
            const int n = ::poll(&ready, 1, remainingMs(deadline));
            if (n > 0) break;
            if (n == 0) return false;
            if (errno != EINTR) break;
        }
    }
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("cannot wait for the program", errno);
    }
    return true;
}

void killGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

BoundedRunResult runBounded(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingFolder, int64_t timeoutMs, std::size_t maxOutputBytes) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("cannot create a pipe", errno);
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    const pid_t pid = spawn(program, args, workingFolder, writeEnd.get());
    writeEnd.reset();

    BoundedRunResult result;
    char block[8192];
    pollfd readable{readEnd.get(), POLLIN, 0};
    for (;;) {
        const int n = ::poll(&readable, 1, remainingMs(deadline));
        if (n == 0) {
            killGroup(pid);
            result.timedOut = true;
            return result;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            killGroup(pid);
            fail("cannot read the program's output", error);
        }
        const ssize_t got = ::read(readEnd.get(), block, sizeof block);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            const int error = errno;
            killGroup(pid);
            fail("cannot read the program's output", error);
        }
        const std::size_t room = maxOutputBytes - std::min(maxOutputBytes, result.output.size());
        const std::size_t kept = std::min(room, static_cast<std::size_t>(got));
        result.output.append(block, kept);
        result.dropped += static_cast<std::size_t>(got) - kept;
    }
    int status = 0;
    if (!waitUntil(pid, deadline, status)) {
        killGroup(pid);
        result.timedOut = true;
        return result;
    }
    result.exitCode = statusCode(status);
    return result;
}
