#pragma once
// -shell and -cmd: the diagnostic shell in this process, on the installed
// collector's configuration. It is no service: it writes no service phase
// to the registry. Where no collector is installed (no log folder stored),
// `help` still answers and anything else says how to point the shell at
// one; nothing is written then.

#include <string>

// Never returns: the shell ends the process (see Shell), and so does a shell
// that cannot start (status 1, with its reason).
[[noreturn]] void runDiagnosticShell(const std::string& commands);

// The help text and the pointer to a collector, for a shell without one;
// the process's status (0 when every command was `help` or `exit`).
int runShellWithoutCollector(const std::string& commands);
