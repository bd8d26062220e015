#pragma once
// The flow diagnostic level: the diagnostic-level rule for the key
// "Flowdex.debug" (level 7, or 6 while it is non-zero).

#include "agentlib/core/DiagnosticLevel.h"

inline constexpr const char* kFlowDebugKey = "Flowdex.debug";

inline int flowDiagnosticLevel() { return diagnosticLevel(kFlowDebugKey); }
inline bool flowDiagnosticOn() { return diagnosticOn(kFlowDebugKey); }
