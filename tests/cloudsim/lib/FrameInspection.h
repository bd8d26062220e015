#pragma once
// Decoding of recorded frames for assertions, through the wire codec.

#include <string>
#include <vector>

#include "agentlib/actor/Message.h"
#include "agentlib/codec/Codec.h"

namespace cloudsim {

// Every record of the v1 blocks that follow each other in `frame`; false when
// a block is damaged or bytes are left over (the records before stay in `out`).
bool decodeV1Frame(const std::string& frame, std::vector<MessagePtr>& out);

// The records of one v2 frame.
bool decodeV2Frame(const std::string& frame, std::vector<MessagePtr>& out);

// One plain delimited message.
template <typename ProtoMessage>
bool decodeDelimited(const std::string& frame, ProtoMessage& message) {
    return parseSingleDelimited(frame, message);
}

} // namespace cloudsim
