#pragma once
// Low-level socket helpers of the select engine.

class SocketUtils {
public:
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
