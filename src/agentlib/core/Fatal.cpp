#include "agentlib/core/Fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

void fatal(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
    _exit(status);
}
