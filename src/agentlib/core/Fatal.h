#pragma once
// The command-line tools' exit with a message.

// Formats by printf rules to standard output (not standard error), then ends
// the process at once with status: no exit handler or destructor runs.
// The format must be a string literal: outside text goes in as an argument,
// fatal(1, "%s", text), never as the format.
[[noreturn]] void fatal(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A step run once by the next fatal with a non-zero status, after its message
// and before the process ends: the installer undoes a half-done installation
// there. nullptr removes it.
using FatalCleanup = void (*)();
void setFatalCleanup(FatalCleanup cleanup);

// Every file that can call fatal refuses a format that is not a literal.
#pragma GCC diagnostic error "-Wformat-nonliteral"
#pragma GCC diagnostic error "-Wformat-security"
