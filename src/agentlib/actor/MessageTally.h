#pragma once
// Counts of routed messages per payload case, reported as one JSON line to
// the "messageTallyMetrics" channel. Switched by `MessageTally.enabled`.

#include <cstdint>
#include <memory>
#include <string>

class Message;

class MessageTally {
public:
    // `MessageTally.enabled` as last read. The router asks for every message,
    // so the key is re-read at most once a second rather than under the
    // configuration lock each time (configuration changes take effect within
    // the 30 s reload period anyway).
    static bool enabled();
    // Re-reads the key now.
    static void refresh();

    static void count(const Message& message);
    // The JSON text of the counts, clearing them; empty when switched off.
    static std::string takeReport();

    // Messages counted since the last start of the actor system.
    static int32_t total();
    static void resetTotal();
};

// Adds one message to the tally.
void countMessage(const std::shared_ptr<Message const>& message);
// Writes the tally as one compact JSON line and clears it; nothing while the
// tally is off.
void reportMessageTally();
