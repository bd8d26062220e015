#pragma once
// The identity of this process run ("Kesto-Agent-Boot-UUID"): drawn once per
// process and held in memory only, so that a restart always brings a new
// one even where the configuration layer that takes "bootUUID" persists.

#include <string>

// The run's id in 8-4-4-4-12 form; also written to "bootUUID" for display.
std::string bootUuid();

// A random version-4 UUID text.
std::string randomUuid();
