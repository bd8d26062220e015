#pragma once
// The one way an unrecoverable condition ends the process.

#include <string>

// Logs "Process exit [" reason "] " status at level 3, flushes every stdio
// stream and ends the process at once with status: no exit handler or static
// destructor runs, so a process whose actors are wedged cannot hang on them.
[[noreturn]] void exitProcess(const std::string& reason, int status = 1);
