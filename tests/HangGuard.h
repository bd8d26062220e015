#pragma once
// How long a test waits for something before it calls the wait vain: a
// guard against hangs only, as waits normally end long before it.

#include <chrono>

inline constexpr std::chrono::seconds kHangGuard{60};
