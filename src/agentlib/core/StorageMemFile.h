#pragma once
// The settings parsed once from a built-in static file: the default
// configuration ("agent_config") and the build information ("buildinfo").

#include <string>

#include "agentlib/core/StorageStream.h"

class StorageMemFile : public StorageStream {
public:
    // Unless noLoad is set, reads and parses the static file; an unknown name
    // throws the static-file error (std::runtime_error), not a StorageException.
    explicit StorageMemFile(const std::string& staticFileName, bool noLoad = false);
};
