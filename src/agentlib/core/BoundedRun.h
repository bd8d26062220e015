#pragma once
// Runs a program to its end with its standard output and standard error
// merged into one pipe, standard input from /dev/null, in a process group
// of its own. The run has one deadline for the whole of it: when it passes,
// the whole group is killed. Output beyond the cap is read and dropped, so
// the program never blocks on a full pipe. The wait for the program's end
// counts against the same deadline: a program that closes its output and
// goes on running is ended there too.
//
// Every program the collector runs to an end with a limit (the cloud's
// commands, recovery scripts, diagnostic commands) runs here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BoundedRunResult {
    bool timedOut = false;
    // The exit status; 128 + the signal for a program ended by a signal.
    int exitCode = -1;
    std::string output;
    // Bytes dropped beyond the cap.
    std::size_t dropped = 0;
};

// `program` is found on the search path when it holds no "/". Throws
// Poco::SystemException when the program cannot be started (also for a
// working folder that cannot be entered) or the pipe fails.
BoundedRunResult runBounded(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingFolder, int64_t timeoutMs, std::size_t maxOutputBytes);
