#pragma once
// The one rule for a subsystem's routine diagnostic lines: level 7, or 6
// while the subsystem's debug key (e.g. "Flowdex.debug") is non-zero. The
// key is read at each line, so an operator can raise a running subsystem's
// lines to the default log level without a restart. Callers build the text
// only when the level is admitted: some of these lines run per datagram.

#include <string>

#include "agentlib/core/Log.h"

// The level of the next diagnostic line of the subsystem with that key.
int diagnosticLevel(const char* debugKey);

// Whether the process log admits that line now.
bool diagnosticOn(const char* debugKey);

// Writes the text `makeText()` gives at that level, when admitted.
template <class MakeText>
void logDiagnostic(const char* debugKey, MakeText&& makeText) {
    const int level = diagnosticLevel(debugKey);
    if (logLevel() >= level) log(level, std::string(makeText()));
}
