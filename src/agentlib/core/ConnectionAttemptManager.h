#pragma once
// Counts failed connection attempts and thins out their log lines, so an
// agent that cannot reach the cloud for days does not flood its log.

#include <cstdint>
#include <string>

class ConnectionAttemptManager {
public:
    bool shouldLog() const;
    // Logs the text with " attempts=<count before this one>" when allowed,
    // then counts the attempt.
    void logAttempt(const std::string& text);
    int32_t attempts() const { return m_attempts; }

private:
    int32_t m_attempts = 0;
};
