#pragma once
// The layered configuration of the service processes, lowest first: the
// built-in defaults ("agent_config"), the build information ("buildinfo"),
// values computed at start, extra.conf in the log folder, and the main
// registry key, which also takes every key that no layer holds.

#include "agentlib/core/Storage.h"

#include <memory>

// Throws StorageException "No value for log-dir" (or install-dir) when the
// main key lacks them.
std::shared_ptr<Storage> buildConfigStack();

// The one-time copy of the settings from the 32-bit view of the registry into
// the main tree; a no-op once "kesto-win-migrated" is set or without a 32-bit
// "kesto-version". Failures are printed and never stop the start.
void migrateRegistryFrom32BitView();
