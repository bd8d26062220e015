#pragma once
// Messages every session actor of the device proxies sends the same way, and
// the acknowledgement moves that keep "one message handed over, one
// acknowledgement" true across relays.

#include <cstdint>
#include <memory>

#include "agentlib/actor/Message.h"

// The agent's registration message: id -1001, gate session -1001, internal
// `agent` with op ADD_ENDPOINT and `session`.
std::shared_ptr<Message> makeAddEndpointMessage(int32_t session);

// Sends the message's acknowledgement now and clears its target, so that its
// release later sends nothing. Nothing happens when it carries none.
void sendAckNow(MessagePtr const& message);

// Moves the acknowledgement target of `from` to `to`: the relayed copy then
// carries the one acknowledgement and `from` none. `to` may already be
// shared as const: the target is the one thing a holder may set.
void moveAckTarget(MessagePtr const& from, Message const& to);
