#pragma once
// Where log lines go. Levels are the logging library's priorities:
// 1 Fatal, 2 Critical, 3 Error, 4 Warning, 5 Notice, 6 Information, 7 Debug, 8 Trace.

#include <string>

class AbstractLogger {
public:
    virtual ~AbstractLogger() = default;
    // A formatted line (the logger's pattern).
    virtual void log(int level, const std::string& text) = 0;
    // The text unchanged.
    virtual void logRaw(int level, const std::string& text) = 0;
};
