#pragma once
// The login messages of the secondary links in each of their framings.

#include <string>

#include "cloudsim/lib/CloudSimTypes.h"

namespace cloudsim {

std::string encodeChallenge(LoginFraming framing, const std::string& challenge);
std::string encodeResult(LoginFraming framing, int status);
// The response bytes of a frame in `framing`; false when the frame holds no
// response there.
bool decodeResponse(LoginFraming framing, const std::string& frame, std::string& response);

// The other directions, for clients in tests.
std::string encodeResponse(LoginFraming framing, const std::string& response);
bool decodeChallenge(LoginFraming framing, const std::string& frame, std::string& challenge);
// The result status of a frame, -1 when it holds none.
int decodeResult(LoginFraming framing, const std::string& frame);

} // namespace cloudsim
