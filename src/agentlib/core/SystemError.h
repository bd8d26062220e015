#pragma once
// Operating-system failures as one runtime error: "context: system text".

#include <stdexcept>
#include <string>

// A runtime error that also keeps the errno value, so callers can tell a
// missing file from a refused one without parsing the text.
class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& text, int code) : std::runtime_error(text), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

// The system's message text for errno (no trailing line break on Linux).
std::string lastErrorText();

// The message text for a given errno value.
std::string systemErrorText(int code);

// Throws SystemError with prefix + ": " + lastErrorText(), or the system text
// alone when the prefix is empty. errno is read before anything else runs.
[[noreturn]] void throwSystemError(const std::string& prefix);

// The same for an error code the caller already holds.
[[noreturn]] void throwSystemError(const std::string& prefix, int code);
