#pragma once
// The cloud's side of the main link's framing: decoding the collector's
// numbered frames, keeping the ledger of what was accepted, and building
// the cloud's own records (confirmations, association, agent-id answers).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentlib/actor/Message.h"
#include "cloudsim/lib/CloudSimState.h"

namespace cloudsim {

// One v1 block whose first record is the premise sequence.
bool decodeCloudFrame(const std::string& payload, CloudFrameRecord& out);

// Enters a decoded frame into the ledger: the next sequence is accepted; an
// older one is a re-sent copy (compared byte for byte with the accepted
// one); a later one is a gap, counted and accepted.
void enterIntoLedger(CloudLinkLedger& ledger, const CloudFrameRecord& frame);

// One v1 block holding the messages, in order.
std::string encodeCloudRecords(const std::vector<MessagePtr>& messages);

// Gate records of session 0.
MessagePtr gateRecord(const std::function<void(GateMsg&)>& fill);
std::string cloudSequenceBlock(int64_t sequence, int64_t received);
std::string associateBlock(int64_t id, int64_t sequence);

// The body of a 200 to the agent-id request: one serialized AgentMsg.
std::string newAgentIdBody(const std::string& agentId);

// The association id of a "Kesto-Association" value ("<id> <recd>"), 0 when unreadable.
int64_t associationIdOf(const std::string& header);

} // namespace cloudsim
