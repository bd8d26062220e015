#pragma once
// The operator's extra.conf in the log folder: "key = value" lines that
// override the built-in defaults. Writes through the configuration change the
// running process only; the operator's file is never rewritten.
//
// The services run as root and the file can change any setting, so it is read
// only when it and its folder are writable by root alone; otherwise the layer
// stays empty and a warning names the reason. A missing file gives an empty
// layer.

#include "agentlib/core/StorageStream.h"

#include <string>

class ExtraConfigStorage : public StorageStream {
public:
    explicit ExtraConfigStorage(std::string path);

    // Re-reads the file (after the same checks); in-process changes are lost.
    void load() override;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};
