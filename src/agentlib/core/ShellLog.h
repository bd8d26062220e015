#pragma once
// The diagnostic shell's logger: the console and the shell's log file.

#include <memory>

#include "agentlib/core/PocoConsoleLog.h"
#include "agentlib/core/PocoFileLog.h"

class ShellLog : public PocoLogAdapter {
public:
    ShellLog(std::shared_ptr<PocoConsoleLog> console, std::shared_ptr<PocoFileLog> file);

    // A formatted line on the console and in the file.
    void log(int level, const std::string& text) override;
    // The bare text on the console; the file still gets a formatted line.
    void logRaw(int level, const std::string& text) override;

    const std::shared_ptr<PocoFileLog>& fileLog() const { return m_file; }

private:
    std::shared_ptr<PocoConsoleLog> m_console;
    std::shared_ptr<PocoFileLog> m_file;
};
