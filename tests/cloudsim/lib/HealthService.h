#pragma once
// The cloud's side of the two health channels after the login: records the
// health reports, and decides which pings get a pong.

#include <cstddef>
#include <string>

#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

bool isHealthPath(const std::string& path);         // /agenthealth/healthsocket/…
bool isConnectionTestPath(const std::string& path); // /agenthealth/connectiontestsocket/…

// Takes one binary frame of connection `index` after its login.
void takeHealthFrame(CloudSimState& state, std::size_t index, const std::string& payload);

// Whether a ping on a health channel gets its pong now (`loggedIn`: the
// result SUCCESS was sent on the connection).
bool answersHealthPing(CloudSimState& state, bool loggedIn);

} // namespace cloudsim
