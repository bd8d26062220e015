#include "service/ConsoleInput.h"

#include "agentlib/core/Fatal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_noPrompt{false};

// The terminal settings to put back when the operator interrupts a masked
// question: a shell left without echo looks broken.
struct termios g_savedMode {};
std::atomic<bool> g_modeChanged{false};

void restoreMode() {
    if (g_modeChanged.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &g_savedMode);
}

extern "C" void restoreModeAndDie(int signal) {
    restoreMode();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Echo switched off (masked) and line input on for one question.
class QuestionMode {
public:
    explicit QuestionMode(bool masked) {
        struct termios mode {};
        if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
        g_savedMode = mode;
        mode.c_lflag |= ICANON;
        if (masked) mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        m_oldInt = std::signal(SIGINT, restoreModeAndDie);
        m_oldTerm = std::signal(SIGTERM, restoreModeAndDie);
        g_modeChanged = true;
        // Keeps what the operator typed ahead.
        if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &mode) != 0) g_modeChanged = false;
        m_active = true;
    }
    ~QuestionMode() {
        if (!m_active) return;
        restoreMode();
        std::signal(SIGINT, m_oldInt);
        std::signal(SIGTERM, m_oldTerm);
    }
    QuestionMode(const QuestionMode&) = delete;
    QuestionMode& operator=(const QuestionMode&) = delete;

private:
    bool m_active = false;
    void (*m_oldInt)(int) = SIG_DFL;
    void (*m_oldTerm)(int) = SIG_DFL;
};

bool someoneCanAnswer() {
    return !g_noPrompt && ::isatty(STDIN_FILENO) == 1;
}

}  // namespace

void setNoPrompt(bool noPrompt) {
    g_noPrompt = noPrompt;
}

bool noPrompt() {
    return g_noPrompt;
}

std::string readConsoleLine(const std::string& prompt, bool masked, const std::string& defaultAnswer,
                            bool defaultAllowed) {
    if (!someoneCanAnswer()) {
        if (defaultAllowed) return defaultAnswer;
        if (g_noPrompt) {
            fatal(1, "Input is required but -noprompt was specified. The installation will not proceed.\n");
        }
        fatal(1, "Input is required but this is not a command prompt. The installation will not proceed.\n");
    }
    std::string line;
    int readError = 0;
    {
        // Echo is off before the question shows: nothing typed for it is ever echoed.
        QuestionMode mode(masked);
        std::printf("%s ", prompt.c_str());
        std::fflush(stdout);
        for (;;) {
            char c = 0;
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                readError = errno;
                break;
            }
            if (got == 0 || c == '\n') break;  // end of input answers what was typed
            if (c == '\r') continue;
            line.push_back(c);
        }
    }
    if (readError != 0) fatal(1, "Read console failed %d\n", readError);
    if (masked) {
        std::printf("\n");
        std::fflush(stdout);
    }
    return line;
}

std::string promptLine(const std::string& prompt, bool masked) {
    return readConsoleLine(prompt, masked, std::string(), false);
}

std::string promptYesNo(const std::string& prompt, const std::string& defaultAnswer) {
    return readConsoleLine(prompt, false, defaultAnswer, true);
}

bool isYes(const std::string& answer) {
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}
