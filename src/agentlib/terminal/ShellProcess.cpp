#include "agentlib/terminal/ShellProcess.h"

#include <Poco/Exception.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

OwnedFd::~OwnedFd() {
    if (m_fd >= 0) ::close(m_fd);
}

namespace {

[[noreturn]] void fail(const std::string& what, int code) {
    throw Poco::SystemException(what + ": " + std::strerror(code), code);
}

// Waits up to `ms` for the child to end, without reaping it.
bool waitForExit(pid_t pid, int ms) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    pollfd entry{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, ms);
    } while (rc < 0 && errno == EINTR);
    ::close(pidfd);
    return rc > 0;
}

}  // namespace

ShellProcess::ShellProcess(const std::string& program, const std::string& argument) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) fail("pipe", errno);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
        const int code = errno;
        ::close(in[0]);
        ::close(in[1]);
        fail("socketpair", code);
    }
    m_input = std::make_unique<OwnedFd>(in[1]);
    m_output = std::make_shared<Poco::Net::StreamSocket>(new Poco::Net::StreamSocketImpl(out[0]));
    m_output->setBlocking(false);
    OwnedFd childIn(in[0]);
    OwnedFd childOut(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // The agent ignores SIGPIPE; the shell gets the usual behaviour back.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    const int rc = ::posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        m_pid = -1;
        fail("cannot start " + program, rc);
    }
}

ShellProcess::~ShellProcess() {
    try {
        terminate();
    } catch (...) {
    }
}

void ShellProcess::terminate() {
    if (m_pid <= 0 || m_reaped) return;
    // No more input: a shell that reads it ends by itself.
    m_input.reset();
    ::kill(-m_pid, SIGTERM);
    waitForExit(m_pid, kGraceMs);
    // Until the reap the leader's id cannot go to another process, so the
    // group signalled here is still the shell's: the leader if it lingers,
    // and any helper it left behind.
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}
