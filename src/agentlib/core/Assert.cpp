#include "agentlib/core/Assert.h"

#include <cstdlib>
#include <string>

#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/Log.h"

namespace {

std::string assertionText(const char* kind, const char* expression, const char* file, int line) {
    return std::string(kind) + " Assertion [" + expression + "] failed at " + file + ":" + std::to_string(line);
}

}  // namespace

void systemAssert(const char* expression, const char* file, int line) {
    if (logLevel() >= 3) {
        log(3, assertionText("System", expression, file, line));
    }
    std::abort();
}

void actorAssert(const char* expression, const char* file, int line) {
    throw ActorAbortException(assertionText("Actor", expression, file, line));
}
