#pragma once
// Crash-dump settings per executable, kept in the registry store under
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\Windows Error Reporting\LocalDumps
// (one key per executable): DumpFolder (the log folder) and DumpCount (4).
// A starting service applies them with applyCrashDumpSettings.

#include <string>

std::string werLocalDumpsKey(const std::string& exeName);

// Creates the executable's settings unless it has a DumpCount already (then
// nothing changes). Returns 0, or an errno value with errorText replaced:
// "No configured log directory" (ENOENT) when log-dir is empty, the key or
// value that could not be written otherwise.
int enableCrashDumps(const std::string& exeName, std::string& errorText);

// Deletes the executable's settings; errors are ignored.
void disableCrashDumps(const std::string& exeName);

// At process start: when settings exist for exeName or the shared executable,
// enables core dumps, installs the crash handler writing into DumpFolder and
// keeps at most DumpCount - 1 older reports there. True when a handler was
// installed.
bool applyCrashDumpSettings(const std::string& exeName);
