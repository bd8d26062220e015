#pragma once
// A plain file of time-stamped lines without level or source; the debug
// actor writes the actor-table dump with it.

#include <fstream>
#include <mutex>
#include <string>

#include "agentlib/core/AbstractLogger.h"

class FileLogger : public AbstractLogger {
public:
    // Opens path (appending or truncating) and writes "<path> begins".
    FileLogger(const std::string& path, bool append);
    // Writes "end of log" and closes the file.
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // "[YYYY-MM-DD HH:MM:SS] text" in UTC, flushed; the level is not written.
    void log(int level, const std::string& text) override;
    // The text and a line feed, flushed.
    void logRaw(int level, const std::string& text) override;

private:
    std::mutex m_mutex;
    std::ofstream m_out;
};
