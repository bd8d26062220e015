#pragma once
// The byte bound every walk shares: a device chooses how much it answers, so
// the subtree and the table walker both end a walk whose answers have grown
// past SnmpService.max-walk-bytes instead of growing with the device.

#include <cstddef>
#include <string>

// The setting's value (64 MiB when absent; at least 1).
size_t maxWalkBytes();

// The failure text of a walk ended by the bound after `found` of `what`
// ("bindings" or "rows").
std::string walkBoundText(size_t found, const char* what, size_t limit);
