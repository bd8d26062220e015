#include "agentlib/core/SystemError.h"

#include <cerrno>
#include <cstring>

std::string systemErrorText(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    if (text == nullptr || *text == '\0') {
        return "Unknown error " + std::to_string(code);
    }
    return text;
}

std::string lastErrorText() {
    return systemErrorText(errno);
}

void throwSystemError(const std::string& prefix) {
    throwSystemError(prefix, errno);
}

void throwSystemError(const std::string& prefix, int code) {
    std::string text = systemErrorText(code);
    if (!prefix.empty()) {
        text = prefix + ": " + text;
    }
    throw SystemError(text, code);
}
