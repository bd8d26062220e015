#pragma once
// How the agent's link log lines render lengths of time.

#include <cstdint>
#include <string>

// Seconds as a rounded number with a unit: below 180 "s", then minutes below
// 180 "m", hours below 72 "h", else days "d" (45s, 12m, 5h, 3d).
std::string formatDuration(double seconds);

// "(none)" when `then` is 0, else formatDuration(now - then), a difference of
// 0 counting as 1 second. Both are seconds since the epoch.
std::string formatSince(int64_t then, int64_t now);
// The seconds formatSince measures: 0 for `then` 0, at least 1 otherwise.
int64_t secondsSince(int64_t then, int64_t now);
