#pragma once
// WebSocket frames as the server writes them (unmasked), encoded by hand so
// that several can leave in one write.

#include <string>
#include <vector>

namespace cloudsim {

// One final frame with the given first byte per payload, back to back.
std::string encodeServerFrames(const std::vector<std::string>& payloads, int flags = 0x82);

} // namespace cloudsim
