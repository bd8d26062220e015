#pragma once
// Which unhandled messages have been logged already. Keyed by the message's
// kind (version, AgentMsg case and the sub-message's own case, for example
// "v1.gate.ping" or "v2.json"), so each kind is logged once per process and
// a flood of one kind cannot hide the first of another. Safe from any thread.

#include <mutex>
#include <set>
#include <string>

class Message;

class UnhandledThrottle {
public:
    // "v1.internal.failure", "v2.http.canary_ping", "v1.none", "none".
    static std::string kindOf(const Message& message);

    // True the first time a kind is seen (and records it), false afterwards.
    static bool firstOfKind(const std::string& kind);

    // For tests: forget every recorded kind.
    static void clear();
};
