#pragma once
// The settings of one text file (the operator's extra.conf). Every change is
// written back at once, durably: a temporary file is synced and renamed over
// the file, then the folder is synced, so a power loss leaves the old or the
// new file, never a torn one.

#include <atomic>
#include <cstdint>
#include <string>

#include "agentlib/core/StorageStream.h"

class StorageFsys : public StorageStream {
public:
    // Loads the file unless noLoad is set; a missing file gives no keys.
    explicit StorageFsys(std::string path, bool noLoad = false);

    // Refuses (StorageException, nothing stored or written) a key or value
    // the text format could not give back: a key that is empty, has blanks at
    // either end, begins with '#' or holds '=' or a line break, or a value
    // that holds a line break. A failed write throws std::runtime_error; the
    // map then already holds the new value.
    void set(const std::string& key, const std::string& value) override;
    // Clears the map and re-reads the file (unless noLoad was set).
    void load() override;
    // Reads the file at once; the step keeps what was read unless a write
    // came in between (then it reads again).
    std::function<void()> prepareLoad() override;
    void save() override;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bool m_noLoad;
    // Counts writes, so a reload prepared before one does not undo it.
    std::atomic<uint64_t> m_writes{0};
};
