#pragma once
// The one logger tests capture log lines with: it keeps every line with its
// level, for a test to count, read or wait for. Installed as the main logger
// or as a channel's, or used as a table's sink.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HangGuard.h"
#include "agentlib/core/AbstractLogger.h"
#include "agentlib/core/Log.h"

class CapturingLogger : public AbstractLogger {
public:
    struct Line {
        int level;
        std::string text;
    };

    void log(int level, const std::string& text) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back({level, text});
        m_shown.push_back(std::to_string(level) + " " + text);
        m_changed.notify_all();
    }
    void logRaw(int level, const std::string& text) override { log(level, text); }

    // Each line as "<level> <text>".
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_shown;
    }

    // Each line with its level apart.
    std::vector<Line> entries() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

    // Lines whose "<level> <text>" contains `part`.
    size_t countContaining(const std::string& part) {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(std::count_if(m_shown.begin(), m_shown.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }

    // Lines whose "<level> <text>" is `line`.
    size_t countExactly(const std::string& line) {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(std::count(m_shown.begin(), m_shown.end(), line));
    }

    // Waits until a line contains `part`; false when none came in time.
    bool waitForLine(const std::string& part) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kHangGuard, [&] {
            return std::any_of(m_shown.begin(), m_shown.end(),
                               [&](const std::string& line) { return line.find(part) != std::string::npos; });
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
    std::vector<std::string> m_shown;  // the same lines as "<level> <text>"
};

// Installs a CapturingLogger as the main logger for its scope, then puts
// back the logger and the level it found.
class ScopedCapturingLogger {
public:
    ScopedCapturingLogger() : m_previous(mainLogger()), m_level(logLevel()) { setMainLogger(m_logger); }
    ~ScopedCapturingLogger() {
        setMainLogger(m_previous);
        setLogLevel(m_level);
    }
    ScopedCapturingLogger(const ScopedCapturingLogger&) = delete;
    ScopedCapturingLogger& operator=(const ScopedCapturingLogger&) = delete;

    CapturingLogger& operator*() { return *m_logger; }
    CapturingLogger* operator->() { return m_logger.get(); }

private:
    std::shared_ptr<CapturingLogger> m_logger = std::make_shared<CapturingLogger>();
    std::shared_ptr<AbstractLogger> m_previous;
    int m_level;
};
