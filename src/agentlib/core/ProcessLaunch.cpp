#include "agentlib/core/ProcessLaunch.h"

Poco::ProcessHandle launchProcess(const std::string& command, const std::vector<std::string>& args,
                                  Poco::Pipe* inPipe, Poco::Pipe* outPipe, Poco::Pipe* errPipe) {
    return Poco::Process::launch(command, args, inPipe, outPipe, errPipe);
}

Poco::ProcessHandle launchProcess(const std::string& command, const std::vector<std::string>& args,
                                  const std::string& initialDirectory, Poco::Pipe* inPipe,
                                  Poco::Pipe* outPipe, Poco::Pipe* errPipe) {
    return Poco::Process::launch(command, args, initialDirectory, inPipe, outPipe, errPipe);
}
