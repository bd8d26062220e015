#include "agentlib/snmp/SnmpWalkBound.h"

#include <cstdint>

#include "agentlib/core/Config.h"

size_t maxWalkBytes() {
    const int64_t limit = getConfigIntOr("SnmpService.max-walk-bytes", 64 * 1024 * 1024);
    return limit < 1 ? 1 : static_cast<size_t>(limit);
}

std::string walkBoundText(size_t found, const char* what, size_t limit) {
    return "Walk stopped after " + std::to_string(found) + " " + what +
           ": the answer exceeds SnmpService.max-walk-bytes (" + std::to_string(limit) + " bytes)";
}
