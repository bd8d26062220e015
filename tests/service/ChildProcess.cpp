#include "service/ChildProcess.h"

#include "SpawnedProgram.h"

#include <csignal>
#include <cstdio>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

int millisLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what fd has until the deadline; false at time-out or end.
bool readInto(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    struct pollfd waiting {fd, POLLIN, 0};
    const int left = millisLeft(deadline);
    if (left == 0 || ::poll(&waiting, 1, left) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;  // a pty reads EIO once the child has closed its side
    out.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool terminalFlag(int fd, tcflag_t flag) {
    struct termios mode {};
    return ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & flag) != 0;
}

}  // namespace

ChildResult runInChild(const std::function<int()>& body, const std::string& input, std::chrono::milliseconds limit) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0) return {};
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        const int status = body();
        std::fflush(stdout);
        ::_exit(status);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (readInto(out[0], result.output, deadline)) {
    }
    ::close(out[0]);
    result.status = reapProgramBy(pid, deadline);
    return result;
}

PtyChild::PtyChild(const std::function<int()>& body) {
    struct winsize size {};
    size.ws_row = 30;
    size.ws_col = 100;
    std::fflush(stdout);
    m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
    if (m_pid == 0) {
        const int status = body();
        std::fflush(stdout);
        ::_exit(status);
    }
}

PtyChild::~PtyChild() {
    if (m_pid > 0 && m_status < 0) {
        stopProgram(m_pid, SIGKILL);
    }
    if (m_master >= 0) ::close(m_master);
}

bool PtyChild::waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_output.find(text, m_mark) == std::string::npos) {
        if (!readInto(m_master, m_output, deadline)) return false;
    }
    m_mark = m_output.find(text, m_mark) + text.size();
    return true;
}

void PtyChild::signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
}

void PtyChild::send(const std::string& text) {
    (void)!::write(m_master, text.data(), text.size());
}

bool PtyChild::echoOn() {
    return terminalFlag(m_master, ECHO);
}

bool PtyChild::canonical() {
    return terminalFlag(m_master, ICANON);
}

bool PtyChild::waitForEcho(bool on) {
    for (int i = 0; i < 5000 && echoOn() != on; ++i) ::usleep(1000);
    return echoOn();
}

bool PtyChild::waitForCanonical(bool on) {
    for (int i = 0; i < 5000 && canonical() != on; ++i) ::usleep(1000);
    return canonical();
}

int PtyChild::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (readInto(m_master, m_output, deadline)) {
    }
    m_status = reapProgramBy(m_pid, deadline);
    return m_status;
}
