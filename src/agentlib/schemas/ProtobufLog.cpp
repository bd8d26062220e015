#include "agentlib/schemas/ProtobufLog.h"

#include <google/protobuf/stubs/logging.h>

#include <chrono>
#include <string>

#include "agentlib/core/Log.h"

namespace {

constexpr int kCritical = 2;
constexpr int kDebug = 7;
constexpr int kLinesPerWindow = 20;
constexpr int64_t kWindowMs = 10000;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void handleProtobufLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    // A fatal message ends the process right after this handler: always said.
    if (level == google::protobuf::LOGLEVEL_FATAL) {
        log(kCritical, "protobuf: " + message + " (" + file + ":" + std::to_string(line) + ")");
        return;
    }
    if (logLevel() < kDebug) {
        return;
    }
    static std::mutex mutex;
    static LogThrottle throttle(kLinesPerWindow, kWindowMs);
    uint64_t suppressed = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!throttle.admit(steadyMs(), suppressed)) {
            return;
        }
    }
    std::string text = "protobuf: " + message;
    if (suppressed > 0) {
        text += " (" + std::to_string(suppressed) + " earlier protobuf messages not logged)";
    }
    log(kDebug, text);
}

}  // namespace

bool LogThrottle::admit(int64_t nowMs, uint64_t& suppressed) {
    if (m_windowStart == INT64_MIN || nowMs - m_windowStart >= m_windowMs) {
        m_windowStart = nowMs;
        m_inWindow = 0;
    }
    if (m_inWindow >= m_perWindow) {
        ++m_suppressed;
        return false;
    }
    ++m_inWindow;
    suppressed = m_suppressed;
    m_suppressed = 0;
    return true;
}

void routeProtobufLogging() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&handleProtobufLog); });
}
