#pragma once
// One deadline for a whole blocking exchange with a peer (connect, TLS
// handshake, request, answer). A blocking TLS read restarts its wait on every
// record, so a peer that trickles or never answers would hold the thread for
// many times the socket's time-out; instead, a watcher thread shuts the
// guarded socket down when the deadline passes, and every read or write
// waiting on it returns at once. A process that is stopping ends every
// guarded exchange the same way (abortAllExchanges), so a stop never waits on
// a silent peer.

#include <chrono>
#include <cstdint>

class ExchangeGuard {
public:
    using Clock = std::chrono::steady_clock;

    // A deadline at `deadline`; Clock::time_point::max() for none (the
    // exchange then ends only with abortAllExchanges).
    explicit ExchangeGuard(Clock::time_point deadline);
    // A deadline `limitMs` from now; none when limitMs <= 0.
    static ExchangeGuard after(int64_t limitMs);
    // Stops guarding. The guard holds a duplicate of the descriptor, so the
    // owner may close its socket first: no other socket is ever shut down.
    ~ExchangeGuard();
    ExchangeGuard(const ExchangeGuard&) = delete;
    ExchangeGuard& operator=(const ExchangeGuard&) = delete;

    // Guards the descriptor from now on (one per deadline; a later call
    // replaces it). Past the deadline, or while exchanges are aborted, it is
    // shut down at once.
    void guard(int fd);
    // Stops guarding the descriptor (drops the duplicate).
    void release();
    // Milliseconds left, at least 1; -1 without a deadline. Throws
    // Poco::TimeoutException naming `what` once the deadline has passed or
    // the exchange was aborted.
    int64_t remainingMs(const char* what) const;
    // True once the watcher shut the descriptor down (deadline or abort):
    // whatever error the exchange then met is this deadline's.
    bool fired() const;
    // Throws Poco::TimeoutException naming `what` when fired (after a failed
    // step, so that its error reads as the time-out it was).
    void throwIfFired(const char* what) const;

    // The watcher's record of one deadline.
    struct Entry;

private:
    Entry* m_entry;
};

// The process is stopping: every guarded exchange ends now, and any guarded
// from now on ends at once.
void abortAllExchanges();
// For tests: exchanges may run again after abortAllExchanges.
void resumeExchanges();
