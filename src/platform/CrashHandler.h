#pragma once
// What a crash leaves behind on Linux, standing in for local crash dumps: a
// small report file (signal, fault address, stack frames, memory map) written
// from the signal handler, then the default action, so that the kernel also
// writes a core file where its limits allow.

#include <string>

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Reports
// go to <folder>/<exeName>.<pid>.<epoch seconds>.dmp (0600). False when the
// folder name does not fit the handler's fixed buffer or sigaction fails.
bool installCrashHandler(const std::string& folder, const std::string& exeName);

// Raises the soft core-size limit to the hard limit and marks the process
// dumpable. False when either step fails.
bool enableCoreDumps();

// Deletes the oldest "*.dmp" files of the folder until at most `keep` remain.
void pruneCrashDumps(const std::string& folder, int keep);
