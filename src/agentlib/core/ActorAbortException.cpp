#include "agentlib/core/ActorAbortException.h"

void throwActorAbort(const std::string& text) {
    throw ActorAbortException(text);
}
