#pragma once
// The console of the status screen and the installer's questions: key or
// line input with echo as the moment needs, and the ANSI escapes that draw in
// place. The terminal's settings are always put back, also when the process
// is interrupted, so the operator's shell is never left raw.

#include <string>

namespace ansi {
inline constexpr const char* kClearScreen = "\x1b[2J\x1b[H";
inline constexpr const char* kHome = "\x1b[H";
inline constexpr const char* kClearToEndOfLine = "\x1b[K";
inline constexpr const char* kGreen = "\x1b[92m";
inline constexpr const char* kRed = "\x1b[91m";
inline constexpr const char* kYellow = "\x1b[93m";
inline constexpr const char* kDefaultColour = "\x1b[0m";
inline constexpr const char* kSaveCursor = "\x1b" "7";
inline constexpr const char* kRestoreCursor = "\x1b" "8";
// Moves the cursor to a 1-based row and column.
std::string moveTo(int row, int column);
}  // namespace ansi

// Changes the terminal settings on `fd` for the object's life: single keys
// without echo for the status screen, or line input (with or without echo)
// for one question. The saved settings are put back on every way out, an
// interrupt or a hang-up included, because a shell left raw or without echo
// looks broken. When the settings cannot be read or changed, failedCall()
// names the call and error() holds errno; the object then changes nothing.
class TerminalMode {
public:
    enum Kind { SingleKeys, Line, MaskedLine };
    TerminalMode(int fd, Kind kind);
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

    bool active() const { return m_active; }
    const char* failedCall() const { return m_failedCall; }
    int error() const { return m_error; }
    // Puts the saved settings back now (idempotent; also safe in a signal handler).
    static void restore();

private:
    bool m_active = false;
    const char* m_failedCall = nullptr;
    int m_error = 0;
};

// The terminal's width in columns; 80 when it cannot be asked.
int terminalColumns(int fd, int* error = nullptr);

// Waits up to timeoutMs for input on fd and reads one byte. Returns the byte,
// -1 on time-out, -2 at end of input or on a read error.
int readKey(int fd, int timeoutMs);
