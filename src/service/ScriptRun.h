#pragma once
// Runs one script of the install folder with /bin/sh, no command line built
// from text: the argument vector is {"sh", "./<name>"}, the working folder
// the script's folder, standard input /dev/null and standard output and
// error joined into one pipe. The script runs in a process group of its own,
// so a time limit ends it together with everything it started.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ScriptRunResult {
    bool started = false;
    std::string error;     // why it did not start
    std::string output;    // at most maxOutput bytes of what it wrote
    bool truncated = false;
    bool timedOut = false;  // killed at the time limit
    int exitStatus = -1;    // the exit status (128 + the signal for one ended by a signal), -1 when
                            // killed at the time limit or not started
};

// Runs program (looked up in PATH when it holds no '/') with the argument
// vector (argv[0] included) in folder ("" : the current one), under the same
// rules: output and errors joined, bounded, killed with its process group at
// the time limit, which also bounds the wait for its end once its output has
// closed.
ScriptRunResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                           const std::string& folder, int64_t timeoutMs, std::size_t maxOutput);

// fileName must be a plain name (no '/', not "." or ".."); checked here too.
ScriptRunResult runShellScript(const std::string& folder, const std::string& fileName, int64_t timeoutMs,
                               std::size_t maxOutput);

// True for a plain file name that stays inside its folder.
bool isPlainFileName(const std::string& name);
