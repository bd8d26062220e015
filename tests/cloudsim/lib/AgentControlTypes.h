#pragma once
// What the test cloud's agent-control endpoint and object store record, and
// how a test scripts them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agentlib/actor/Message.h"

namespace cloudsim {

// One routed record from the collector after its login: the routing is the
// message's context, the agent message its v2 payload.
struct RoutedRecord {
    std::size_t connection = 0;
    std::size_t frame = 0; // counts the agent-control frames of all connections
    MessagePtr message;
    std::chrono::steady_clock::time_point arrived;
};

// The echo service under load: `inFlight` echo requests outstanding until
// `total` were answered, sent in frames of up to `perFrame` requests.
struct EchoLoad {
    std::size_t connection = 0;
    std::size_t total = 0;
    std::size_t inFlight = 0;
    std::size_t perFrame = 100;
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::size_t wrong = 0; // answers whose echo text or routing did not match
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point finished;
    bool done() const { return total > 0 && answered >= total; }
};

struct AgentControlLedger {
    bool answerPings = true; // each ControlPing gets a ControlPong
    bool record = true;      // keep every record (off under load)
    std::size_t frames = 0;  // binary frames after the login
    std::size_t badFrames = 0;
    std::size_t pings = 0;
    std::vector<RoutedRecord> received;
    EchoLoad load;
};

// The object store's side of a log upload.
struct StoredObject {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool signatureValid = false;
    std::vector<std::string> problems;
    int answeredStatus = 0;
};

struct ObjectStore {
    std::string accessKeyId;
    std::string secretAccessKey;
    int status = 0; // 0: 200 for a good signature, 403 otherwise
    std::vector<StoredObject> objects;
};

} // namespace cloudsim
