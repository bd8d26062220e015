#pragma once
// The syslog actors' routine lines: the diagnostic-level rule for the key
// "Ravlin.debug" (level 7, or 6 while it is non-zero). The text is built
// only when the process log admits the line, since some of these run per
// datagram.

#include <utility>

#include "agentlib/core/DiagnosticLevel.h"

namespace syslog {

inline constexpr const char* kDebugKey = "Ravlin.debug";

template <class MakeText>
void logRoutine(MakeText&& makeText) {
    logDiagnostic(kDebugKey, std::forward<MakeText>(makeText));
}

}  // namespace syslog
