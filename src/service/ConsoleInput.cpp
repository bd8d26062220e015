#include "service/ConsoleInput.h"

#include "agentlib/core/Fatal.h"
#include "platform/Terminal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace {

std::atomic<bool> g_noPrompt{false};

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
        TerminalMode mode(STDIN_FILENO, masked ? TerminalMode::MaskedLine : TerminalMode::Line);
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
