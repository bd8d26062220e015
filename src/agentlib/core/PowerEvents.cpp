#include "agentlib/core/PowerEvents.h"

#include <atomic>
#include <cstddef>

namespace {

std::atomic<uint64_t> g_powerEvents[2];

} // namespace

void countPowerEvent(PowerEventKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    if (index < 2) g_powerEvents[index].fetch_add(1);
}

uint64_t powerEventCount(PowerEventKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < 2 ? g_powerEvents[index].load() : 0;
}
