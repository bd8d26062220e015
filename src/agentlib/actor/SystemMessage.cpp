#include "agentlib/actor/SystemMessage.h"

Actor::SystemMessage::SystemMessage(ActorSystemProtobuf_Op op) : Message(kSystemId) {
    protocol.mutable_v1()->mutable_internal()->mutable_actor()->set_op(op);
}

const MessagePtr Actor::TERMINATED = std::make_shared<Actor::SystemMessage>(ActorSystemProtobuf_Op_TERMINATED);
const MessagePtr Actor::POISON_PILL = std::make_shared<Actor::SystemMessage>(ActorSystemProtobuf_Op_POISON_PILL);
const MessagePtr Actor::RECEIVE_TIMEOUT =
    std::make_shared<Actor::SystemMessage>(ActorSystemProtobuf_Op_RECEIVE_TIMEOUT);
const MessagePtr Actor::WATCH = std::make_shared<Actor::SystemMessage>(ActorSystemProtobuf_Op_WATCH);
const MessagePtr Actor::UNWATCH = std::make_shared<Actor::SystemMessage>(ActorSystemProtobuf_Op_UNWATCH);
const MessagePtr Actor::VoidIgnore = std::make_shared<SingletonMessage>("Actor::VoidIgnore");
