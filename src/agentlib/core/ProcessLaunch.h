#pragma once
// Starting programs. The program is run directly with an argument vector,
// never through a shell, so arguments need no quoting.

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <string>
#include <vector>

// Starts command with args; each pipe may be null. Launch failures are the
// process library's exceptions (Poco::SystemException and relatives).
Poco::ProcessHandle launchProcess(const std::string& command, const std::vector<std::string>& args,
                                  Poco::Pipe* inPipe, Poco::Pipe* outPipe, Poco::Pipe* errPipe);

// The same, started in initialDirectory.
Poco::ProcessHandle launchProcess(const std::string& command, const std::vector<std::string>& args,
                                  const std::string& initialDirectory, Poco::Pipe* inPipe,
                                  Poco::Pipe* outPipe, Poco::Pipe* errPipe);
