#pragma once
// Runs one script of the install folder with /bin/sh, no command line built
// from text: the argument vector is {"sh", "./<name>"}, the working folder
// the script's folder, standard input /dev/null and standard output and
// error joined into one pipe. The script runs in a process group of its own,
// so a time limit ends it together with everything it started.

#include <cstddef>
#include <cstdint>
#include <string>

struct ScriptRunResult {
    bool started = false;
    std::string error;     // why it did not start
    std::string output;    // at most maxOutput bytes of what it wrote
    bool truncated = false;
    bool timedOut = false;  // killed at the time limit
    int exitStatus = -1;    // the shell's exit status, -1 when killed or not started
};

// fileName must be a plain name (no '/', not "." or ".."); checked here too.
ScriptRunResult runShellScript(const std::string& folder, const std::string& fileName, int64_t timeoutMs,
                               std::size_t maxOutput);

// True for a plain file name that stays inside its folder.
bool isPlainFileName(const std::string& name);
