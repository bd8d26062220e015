#include "agentlib/core/Fatal.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<FatalCleanup> g_cleanup{nullptr};
}  // namespace

void setFatalCleanup(FatalCleanup cleanup) {
    g_cleanup = cleanup;
}

void fatal(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
    // Taken before it runs: a fatal inside the clean-up ends the process at once.
    const FatalCleanup cleanup = g_cleanup.exchange(nullptr);
    if (cleanup != nullptr && status != 0) {
        cleanup();
        std::fflush(stdout);
    }
    _exit(status);
}
