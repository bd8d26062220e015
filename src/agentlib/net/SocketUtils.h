#pragma once
// Low-level socket helpers of the select engine.

#include <chrono>

class SocketUtils {
public:
    // The poll events (POLLIN, POLLOUT, POLLERR, POLLHUP…) of one descriptor,
    // waiting in the kernel at most `wait` for one of `events`; 0 when none
    // came in time or the poll failed. For the places that only want to know
    // whether one socket can be used now, or very soon, without a round
    // through the select actor.
    static short pollOnce(int fd, short events, std::chrono::microseconds wait = {});

    // The wake-up channel of the engine. On Linux one non-blocking eventfd
    // serves as both ends, so client and server receive the same descriptor:
    // a write on it makes a poll of it readable until it is read. Aborts the
    // process (after an error line) when it cannot be made.
    static void makeWakeupSocketPair(int& client, int& server);

    // Nothing to start or release on Linux; kept for the callers that bracket
    // socket use with them on other platforms.
    static void initWinsock();
    static void cleanupWinsock();
};
