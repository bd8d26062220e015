#pragma once
// Failed logins counted per source address, one count for every listener
// that asks for a password (the FTP server and the Telnet debug shell), so
// that guessing over many connections, or over both ports, costs the same as
// guessing over one.
//
// Each failure makes the source's next check wait longer
// ("LoginGuard.delay" ms after the first failure, doubling up to
// "LoginGuard.max-delay"), and the checks of one source are spaced one after
// another whatever connection they come on. After "LoginGuard.lockout-failures"
// failures the source's logins are refused for "LoginGuard.lockout-duration"
// ms; one line says so when the window starts. A success clears the source.
//
// Thread-safe: the FTP server checks from its connection threads, the Telnet
// listener from its actors.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class FailedLoginGuard {
public:
    static constexpr int32_t kDefaultDelayMs = 500;
    static constexpr int32_t kDefaultMaxDelayMs = 8000;
    static constexpr int32_t kDefaultLockoutFailures = 10;
    static constexpr int32_t kDefaultLockoutMs = 300000;
    // Sources remembered at most; the least recently seen go first.
    static constexpr size_t kMaxSources = 4096;

    // The one guard of the process.
    static FailedLoginGuard& global();

    // Before a password from `source` is checked: the milliseconds to wait
    // first, or -1 while the source is locked out. Every call takes its turn:
    // the next call waits for this one's turn to pass.
    int64_t admit(const std::string& source, int64_t nowMs);
    // True while the source is locked out (checked again after a wait).
    bool lockedOut(const std::string& source, int64_t nowMs);
    // A wrong password from `source` on `listener` (named in the log line).
    void failed(const std::string& source, const std::string& listener, int64_t nowMs);
    void succeeded(const std::string& source);

    // Forgets every source (tests start from a clean guard).
    void clear();
    size_t sourceCount();

    // Milliseconds of the steady clock, the time base of the calls above.
    static int64_t nowMs();

private:
    struct Source {
        uint32_t failures = 0;
        int64_t nextCheckMs = 0;
        int64_t lockedUntilMs = 0;
        int64_t lastSeenMs = 0;
    };

    // Under the lock: the source's entry, a lock-out that has passed cleared.
    Source& entry(const std::string& source, int64_t nowMs);
    void forgetOldest();
    // The wait before the next check after `failures` failures.
    static int64_t delayAfter(uint32_t failures);

    std::mutex m_lock;
    std::map<std::string, Source> m_sources;
};
