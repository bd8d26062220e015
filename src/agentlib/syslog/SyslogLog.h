#pragma once
// The syslog actors' routine lines: level 7, or 6 while "Ravlin.debug" is
// non-zero (read at each line). The text is built only when the process log
// admits the line, since some of these run per datagram.

#include <string>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace syslog {

inline int routineLevel() { return getConfigIntOr("Ravlin.debug", 0) != 0 ? 6 : 7; }

template <class MakeText>
void logRoutine(MakeText&& makeText) {
    const int level = routineLevel();
    if (logLevel() >= level) log(level, std::string(makeText()));
}

}  // namespace syslog
