#include "agentlib/core/ConnectionAttemptManager.h"

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

bool ConnectionAttemptManager::shouldLog() const {
    const int32_t mod = config().getInt("ConnectionAttemptManager.unconnected-log-mod");
    if (mod <= 0 || m_attempts == 0) return true;
    return m_attempts % mod == mod / 2;
}

void ConnectionAttemptManager::logAttempt(const std::string& text) {
    if (shouldLog() && logLevel() >= 4) log(4, text + " attempts=" + std::to_string(m_attempts));
    if (m_attempts < INT32_MAX) ++m_attempts;
}
