#pragma once
// Patterned lines in a rotated file of the log folder. The file channel's
// properties come from the configuration: every "Logger.default.<property>"
// key, then every "Logger.<logger name>.<property>" key, so a logger's own
// keys override the defaults.

#include <string>
#include <vector>

#include "agentlib/core/PocoLogAdapter.h"

class PocoFileLog : public PocoLogAdapter {
public:
    // fileName is resolved against `log-dir` ("." when empty) unless absolute;
    // a missing `log-dir` throws StorageException. The file opens at the
    // first write. A property the channel rejects is skipped: the log hook
    // receives "ignored logger property <key>=<value>: <reason>" and the path.
    PocoFileLog(const std::string& fileName, const std::string& loggerName, const std::string& pattern);

    const std::string& path() const { return m_path; }
    // The reports of the properties that were skipped, for the main log.
    const std::vector<std::string>& ignoredProperties() const { return m_ignored; }

private:
    std::string m_path;
    std::vector<std::string> m_ignored;
};
