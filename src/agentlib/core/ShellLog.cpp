#include "agentlib/core/ShellLog.h"

ShellLog::ShellLog(std::shared_ptr<PocoConsoleLog> console, std::shared_ptr<PocoFileLog> file)
    : m_console(std::move(console)), m_file(std::move(file)) {}

void ShellLog::log(int level, const std::string& text) {
    m_console->log(level, text);
    m_file->log(level, text);
}

void ShellLog::logRaw(int level, const std::string& text) {
    m_console->logRaw(level, text);
    m_file->log(level, text);
}
