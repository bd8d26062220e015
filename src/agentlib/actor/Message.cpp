#include "agentlib/actor/Message.h"

#include <atomic>

#include "agentlib/actor/ActorCell.h"

namespace {
std::atomic<int32_t> g_liveMessages{0};
}  // namespace

std::shared_ptr<Message const> const Message::Ack = std::make_shared<SingletonMessage>("Message::Ack");

Message::Message(int32_t id) : id(id) {
    ctx.mutable_gate_session()->set_id(id);
    g_liveMessages.fetch_add(1, std::memory_order_relaxed);
}

Message::Message(Message const& other)
    : id(other.id), ctx(other.ctx), protocol(other.protocol), ackTo(other.ackTo), actors(other.actors) {
    g_liveMessages.fetch_add(1, std::memory_order_relaxed);
}

Message::~Message() {
    g_liveMessages.fetch_sub(1, std::memory_order_relaxed);
    if (ackTo) {
        // Whoever lets go last acknowledges, from whatever thread that is.
        ActorRef target = std::move(ackTo);
        target->tell(ActorCell::currentRef(), Ack);
    }
}

AgentMsg const& Message::v1() const {
    return protocol.has_v1() ? protocol.v1() : AgentMsg::default_instance();
}

int32_t Message::liveCount() {
    return g_liveMessages.load(std::memory_order_relaxed);
}

SingletonMessage::SingletonMessage(std::string const& name) : Message(kInternalId) {
    protocol.mutable_v1()->mutable_internal()->set_singleton(name);
}

FailureMessage::FailureMessage(std::string const& text) : Message(kInternalId) {
    protocol.mutable_v1()->mutable_internal()->set_failure(text);
}

std::shared_ptr<Message> newMessage(int32_t id) {
    return std::make_shared<Message>(id);
}

std::shared_ptr<Message> copyMessage(Message const& message) {
    return std::make_shared<Message>(message);
}
