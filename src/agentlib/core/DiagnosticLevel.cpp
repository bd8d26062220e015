#include "agentlib/core/DiagnosticLevel.h"

#include "agentlib/core/Config.h"

int diagnosticLevel(const char* debugKey) { return getConfigIntOr(debugKey, 0) != 0 ? 6 : 7; }

bool diagnosticOn(const char* debugKey) { return logLevel() >= diagnosticLevel(debugKey); }
