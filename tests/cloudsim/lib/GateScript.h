#pragma once
// The scripted gate of the test cloud: how it opens each cloud-link
// connection, how it answers gate pings, and the gate records a test sends
// on a live connection (sessions closed, child agents, commands ...).

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "agentlib/actor/Message.h"

namespace cloudsim {

// The gate's first word on a new cloud-link connection.
enum class GateOpening {
    None,          // say nothing: the collector stays negotiating
    Continue,      // continue{}: a new association the collector numbers itself
    Resume,        // associate{the id of Kesto-Association, the last confirmed premise}
    NewAssociation,// associate{a fresh id}
    TryLater,      // try_later{tryLaterMs}
    GetNewAgentId, // get_new_agent_id{}
};

// How the gate answers gate pings.
enum class PongMode {
    Answer,       // pong{sequence, attempt, session} echoing the ping
    Ignore,       // no pong at all
    WrongSession, // the ping's session + 1
    Repeat,       // each pong twice: the second is out of order
    OutOfBounds,  // the ping's sequence + 2: beyond any the collector reached, confirmation or not
};

struct GateScript {
    bool enabled = false;
    // One opening per connection, in order; then `opening` for the rest.
    std::deque<GateOpening> openings;
    GateOpening opening = GateOpening::Continue;
    int64_t tryLaterMs = 0;
    PongMode pongs = PongMode::Answer;
    // After the opening (not after try_later or get_new_agent_id).
    bool approve = false;
    bool disapprove = false;
};

// A gate record of session 0, as the cloud sends it.
MessagePtr cloudGate(const std::function<void(GateMsg&)>& fill);
// Any record for session `id`.
MessagePtr cloudRecord(int32_t id, const std::function<void(AgentMsg&)>& fill);

MessagePtr sessionClosedRecord(int32_t session);
MessagePtr childAgentRecord(bool launch, const std::string& domain, const std::string& parent,
                            const std::string& secret, const std::string& parentUuid);
MessagePtr commandRecord(int64_t id, const std::string& command);

} // namespace cloudsim
