#pragma once
// The process's count of system suspend and resume notifications. The
// service host counts them as they arrive; the health report reads them.
// On Linux nothing delivers such notifications yet, so both stay 0.

#include <cstdint>

enum class PowerEventKind { Suspend = 0, Resume = 1 };

void countPowerEvent(PowerEventKind kind);
// Any kind other than the two gives 0.
uint64_t powerEventCount(PowerEventKind kind);
