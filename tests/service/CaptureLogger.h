#pragma once
// Collects log lines while it is installed as the main logger.

#include "agentlib/core/AbstractLogger.h"
#include "agentlib/core/Log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CaptureLogger : public AbstractLogger {
public:
    struct Line {
        int level;
        std::string text;
    };
    void log(int level, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({level, text});
    }
    void logRaw(int level, const std::string& text) override { log(level, text); }
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    int count(const std::string& part) {
        int n = 0;
        for (const auto& line : lines()) n += line.text.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Installs a CaptureLogger for the scope and restores the previous logger.
class ScopedCaptureLogger {
public:
    ScopedCaptureLogger() : m_previous(mainLogger()), m_level(logLevel()) {
        setMainLogger(m_logger);
    }
    ~ScopedCaptureLogger() {
        setMainLogger(m_previous);
        setLogLevel(m_level);
    }
    CaptureLogger& operator*() { return *m_logger; }
    CaptureLogger* operator->() { return m_logger.get(); }

private:
    std::shared_ptr<CaptureLogger> m_logger = std::make_shared<CaptureLogger>();
    std::shared_ptr<AbstractLogger> m_previous;
    int m_level;
};
