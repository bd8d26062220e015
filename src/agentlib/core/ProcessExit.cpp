#include "agentlib/core/ProcessExit.h"

#include <unistd.h>

#include <cstdio>

#include "agentlib/core/Log.h"

void exitProcess(const std::string& reason, int status) {
    if (logLevel() >= 3) log(3, "Process exit [" + reason + "] " + std::to_string(status));
    std::fflush(nullptr);
    _exit(status);
}
