#pragma once
// The test cloud's gate reacting to the collector: the opening of each
// cloud-link connection and the answers to gate pings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

// The blocks to send right after the 101 of connection `index`, whose
// Kesto-Association named `headerAssociation`. A new association starts the
// ledger's numbering again (the collector's frames restart at 0).
std::vector<std::string> gateOpening(CloudSimState& state, std::size_t index, int64_t headerAssociation);
// The blocks of `opening` on connection `index`, sent whenever a test says.
std::vector<std::string> openingBlocks(CloudSimState& state, std::size_t index, GateOpening opening,
                                       int64_t headerAssociation);

// The blocks that answer the gate records of one accepted frame.
std::vector<std::string> gateAnswers(const GateScript& gate, const CloudFrameRecord& frame);

} // namespace cloudsim
