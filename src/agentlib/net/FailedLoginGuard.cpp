#include "agentlib/net/FailedLoginGuard.h"

#include <algorithm>
#include <chrono>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"

namespace {

int64_t setting(const char* key, int32_t builtIn) {
    return std::max<int64_t>(0, getConfigIntOr(key, builtIn));
}

}  // namespace

FailedLoginGuard& FailedLoginGuard::global() {
    static FailedLoginGuard* guard = new FailedLoginGuard();
    return *guard;
}

int64_t FailedLoginGuard::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FailedLoginGuard::Source& FailedLoginGuard::entry(const std::string& source, int64_t nowMs) {
    auto found = m_sources.find(source);
    if (found == m_sources.end()) {
        if (m_sources.size() >= kMaxSources) forgetOldest();
        found = m_sources.emplace(source, Source()).first;
    }
    Source& s = found->second;
    if (s.lockedUntilMs != 0 && s.lockedUntilMs <= nowMs) s = Source();
    s.lastSeenMs = nowMs;
    return s;
}

void FailedLoginGuard::forgetOldest() {
    auto oldest = m_sources.begin();
    for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
        if (it->second.lastSeenMs < oldest->second.lastSeenMs) oldest = it;
    }
    if (oldest != m_sources.end()) m_sources.erase(oldest);
}

int64_t FailedLoginGuard::delayAfter(uint32_t failures) {
    if (failures == 0) return 0;
    const int64_t first = setting("LoginGuard.delay", kDefaultDelayMs);
    const int64_t most = setting("LoginGuard.max-delay", kDefaultMaxDelayMs);
    int64_t delay = first;
    for (uint32_t i = 1; i < failures && delay < most; ++i) delay *= 2;
    return std::min(delay, most);
}

int64_t FailedLoginGuard::admit(const std::string& source, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(m_lock);
    Source& s = entry(source, nowMs);
    if (s.lockedUntilMs > nowMs) return -1;
    const int64_t turn = std::max(nowMs, s.nextCheckMs);
    // The next check of the source, on whatever connection, comes after
    // this one's wait, as if this one fails too.
    s.nextCheckMs = turn + delayAfter(s.failures);
    return turn - nowMs;
}

bool FailedLoginGuard::lockedOut(const std::string& source, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_sources.find(source);
    return found != m_sources.end() && found->second.lockedUntilMs > nowMs;
}

void FailedLoginGuard::failed(const std::string& source, const std::string& listener, int64_t nowMs) {
    uint32_t failures;
    int64_t lockoutMs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Source& s = entry(source, nowMs);
        // Checks that were already waiting when the lock-out began change nothing.
        if (s.lockedUntilMs > nowMs) return;
        failures = ++s.failures;
        s.nextCheckMs = std::max(s.nextCheckMs, nowMs + delayAfter(failures));
        const int64_t limit = setting("LoginGuard.lockout-failures", kDefaultLockoutFailures);
        if (limit == 0 || failures < limit) return;
        lockoutMs = setting("LoginGuard.lockout-duration", kDefaultLockoutMs);
        if (lockoutMs == 0) return;
        s.lockedUntilMs = nowMs + lockoutMs;
    }
    // Once per window: the refusals inside it are not logged one by one.
    log(4, listener + ": " + std::to_string(failures) + " failed logins from " + source + "; its logins are refused for " +
               std::to_string((lockoutMs + 999) / 1000) + " s");
}

void FailedLoginGuard::succeeded(const std::string& source) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sources.erase(source);
}

void FailedLoginGuard::clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sources.clear();
}

size_t FailedLoginGuard::sourceCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sources.size();
}
