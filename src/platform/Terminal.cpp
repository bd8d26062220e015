#include "platform/Terminal.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct termios g_saved {};
std::atomic<int> g_savedFd{-1};
void (*g_oldInt)(int) = SIG_DFL;
void (*g_oldTerm)(int) = SIG_DFL;
void (*g_oldHup)(int) = SIG_DFL;

// The settings go back, and so do the handlers that were there before: the
// signal, raised again, reaches whoever handled it then (an installation's
// undo), or by default ends the process as it would have.
extern "C" void restoreAndPassOn(int signal) {
    TerminalMode::restore();
    // Still this handler when the settings were put back meanwhile (the
    // handlers stay then): the signal ends the process as by default.
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    if (now.sa_handler == restoreAndPassOn) std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

std::string ansi::moveTo(int row, int column) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

TerminalMode::TerminalMode(int fd, Kind kind) {
    struct termios mode {};
    if (::tcgetattr(fd, &mode) != 0) {
        m_failedCall = "tcgetattr";
        m_error = errno;
        return;
    }
    g_saved = mode;
    if (kind == SingleKeys) {
        mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = 0;
    } else {
        mode.c_lflag |= ICANON;
        if (kind == MaskedLine) mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    g_oldInt = std::signal(SIGINT, restoreAndPassOn);
    g_oldTerm = std::signal(SIGTERM, restoreAndPassOn);
    g_oldHup = std::signal(SIGHUP, restoreAndPassOn);
    // Published last: a thread that takes the descriptor in restore() (an
    // installation undone from its signal thread) then sees the settings and
    // the handlers saved above.
    g_savedFd = fd;
    // A question keeps what the operator typed ahead; the status screen
    // starts from a clean input.
    if (::tcsetattr(fd, kind == SingleKeys ? TCSAFLUSH : TCSADRAIN, &mode) != 0) {
        m_failedCall = "tcsetattr";
        m_error = errno;
        restore();
        return;
    }
    m_active = true;
}

TerminalMode::~TerminalMode() {
    if (m_active) restore();
}

void TerminalMode::restore() {
    const int fd = g_savedFd.exchange(-1);
    if (fd < 0) return;
    ::tcsetattr(fd, TCSADRAIN, &g_saved);
    std::signal(SIGINT, g_oldInt);
    std::signal(SIGTERM, g_oldTerm);
    std::signal(SIGHUP, g_oldHup);
}

int terminalColumns(int fd, int* error) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        if (error != nullptr) *error = errno;
        return 80;
    }
    return size.ws_col;
}

int readKey(int fd, int timeoutMs) {
    struct pollfd waiting {fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&waiting, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return -1;
    if (ready < 0) return -2;
    unsigned char key = 0;
    ssize_t got = 0;
    do {
        got = ::read(fd, &key, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) return key;
    // Raw mode with VMIN 0 reads nothing when the key was taken meanwhile.
    if (got == 0 && (waiting.revents & (POLLHUP | POLLERR)) == 0 && ::isatty(fd) == 1) return -1;
    return -2;
}
