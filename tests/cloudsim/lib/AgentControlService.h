#pragma once
// The cloud's side of the agent-control channel after the login: it answers
// control pings with pongs, records what the collector sends, and runs the
// echo service's load.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

bool isAgentControlPath(const std::string& path);

// Takes one binary frame of connection `index`; `send` writes a binary frame
// back on the same connection. False when the frame holds no routed record
// (the session then treats it like on any other path).
bool takeAgentControlFrame(CloudSimState& state, std::size_t index, const std::string& payload,
                           const std::function<void(const std::string&)>& send);

// Under the state's lock: the frames of echo requests that bring the load
// back to its number in flight (none when it is done or not running).
std::vector<std::string> topUpEchoLoad(EchoLoad& load);

// An echo request's record, as the load and tests send them.
std::string echoRequestFrame(const std::vector<std::pair<std::string, std::string>>& routingAndEcho);

} // namespace cloudsim
