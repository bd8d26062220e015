#pragma once
// One deadline for a whole HTTP exchange (connect, request, head, body).
// The library's reads and writes each have the request time-out, so a
// device that sends a byte now and then keeps a blocking read going for as
// long as it likes. When the deadline passes, the timer thread shuts the
// connection's socket down, which ends whatever read or write waits on it;
// the worker then reports a time-out. The deadline keeps its own duplicate
// of the descriptor, so it never touches a socket that is not the
// exchange's, even when the worker closes its own first.
//
// net/ExchangeGuard cuts a blocking exchange off the same way, but is not
// used here: it keeps its own watcher thread on the steady clock, so it works
// where no actor system runs, and a stopping process ends all its exchanges
// at once. This deadline follows the actor system's timer clock instead (a
// manual clock in tests moves it), is re-armed for every exchange of a kept
// connection, and the process-wide abort does not reach it.

#include <cstdint>
#include <memory>

class ExchangeDeadline {
public:
    ExchangeDeadline() = default;
    ~ExchangeDeadline();
    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    // Starts the deadline `afterMs` from now (on the actor system's timer
    // clock) for the socket `fd`; replaces an earlier one. Without a timer
    // (no actor system) nothing is armed.
    void arm(int fd, int64_t afterMs);
    // Ends the deadline; from then on the socket is never touched.
    void disarm();
    bool armed() const { return m_watch != nullptr; }
    // The deadline passed (and the socket was shut down) since the last arm.
    bool passed() const;
    // Milliseconds left, at least 0; `fallbackMs` when not armed.
    int64_t remainingMs(int64_t fallbackMs) const;

private:
    struct Watch;
    std::shared_ptr<Watch> m_watch;
    int64_t m_dueUs = 0;
};
