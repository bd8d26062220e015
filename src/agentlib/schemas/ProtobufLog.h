#pragma once
// The protobuf library's own messages (a string field with invalid UTF-8, a
// missing required field, ...) go to the process log at Debug, not to
// standard error past it: outside input can make the library say one such
// line per bad field, and the codec already logs every failure of its own.

#include <cstdint>
#include <mutex>

// Admits at most `perWindow` lines in each window of `windowMs`; the first
// line of a new window carries the count of lines refused before it.
class LogThrottle {
public:
    LogThrottle(int perWindow, int64_t windowMs) : m_perWindow(perWindow), m_windowMs(windowMs) {}

    // True when a line at `nowMs` may be written; `suppressed` is then the
    // number refused since the last admitted line.
    bool admit(int64_t nowMs, uint64_t& suppressed);

private:
    int m_perWindow;
    int64_t m_windowMs;
    int64_t m_windowStart = INT64_MIN;
    int m_inWindow = 0;
    uint64_t m_suppressed = 0;
};

// Installs the process-wide handler once; later calls do nothing. The codec
// installs it as it loads, so every program that decodes has it.
void routeProtobufLogging();
