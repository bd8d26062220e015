#pragma once
// Session ids the collector picks itself, for TCP connections it accepts.
// The cloud picks the ids of its own sessions from the positive numbers below
// 2^30, so local ids start at 2^30 and step by 2; they can never meet a
// cloud-chosen id that would make the agent's session table refuse one.

#include <cstdint>

// Returns the next local id (2^30, 2^30 + 2, ...), wrapping back to 2^30
// before the int32 range ends. Safe from any thread.
int32_t nextLocalSessionId();

// The first id handed out.
inline constexpr int32_t kFirstLocalSessionId = 1 << 30;
