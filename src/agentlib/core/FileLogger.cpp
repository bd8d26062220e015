#include "agentlib/core/FileLogger.h"

#include <ctime>

namespace {

std::string utcTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace

FileLogger::FileLogger(const std::string& path, bool append)
    : m_out(path, append ? std::ios::out | std::ios::app : std::ios::out | std::ios::trunc) {
    log(6, path + " begins");
}

FileLogger::~FileLogger() {
    log(6, "end of log");
}

void FileLogger::log(int /*level*/, const std::string& text) {
    std::lock_guard guard(m_mutex);
    m_out << '[' << utcTimestamp() << "] " << text << '\n';
    m_out.flush();
}

void FileLogger::logRaw(int /*level*/, const std::string& text) {
    std::lock_guard guard(m_mutex);
    m_out << text << '\n';
    m_out.flush();
}
