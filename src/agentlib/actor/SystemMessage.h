#pragma once
// The runtime's own control messages (id -1000, internal `actor` with an op).
// The shared instances live in Actor (Actor::POISON_PILL and the others);
// ATTACH_ACTOR is built per use because it carries the adopted actor.

#include "agent/v1/internal.pb.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/Message.h"

class Actor::SystemMessage : public Message {
public:
    explicit SystemMessage(ActorSystemProtobuf_Op op);
};
