#include "agentlib/flow/FlowLog.h"

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

int flowDiagnosticLevel() { return getConfigIntOr("Flowdex.debug", 0) != 0 ? 6 : 7; }

bool flowDiagnosticOn() { return logLevel() >= flowDiagnosticLevel(); }
