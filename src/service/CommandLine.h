#pragma once
// The program's command line: the options are parsed, the settings they
// carry are written to the main registry key, and the one chosen mode runs.

#include <functional>
#include <string>

// What the command line starts in the modes that run the agent itself; the
// program's main provides them.
struct ProcessRoles {
    // The service of the role (no mode); the process's exit status.
    std::function<int(bool watchdog)> runService;
    // -agent: the agent actor system on the console.
    std::function<void()> runAgentConsole;
    // -shell (empty text) and -cmd (the commands).
    std::function<void(const std::string& commands)> runShell;
};

// The whole command line; returns the process status of a completed mode.
int runCommandLine(int argc, char** argv, const ProcessRoles& roles);
