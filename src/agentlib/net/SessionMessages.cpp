#include "agentlib/net/SessionMessages.h"

#include <utility>

#include "agent/v1/internal.pb.h"
#include "agentlib/actor/ActorCell.h"

namespace {

// The acknowledgement target belongs to the message's current holder once it
// is handed over; messages are shared as const only to keep their payload
// fixed, and every Message is created non-const.
ActorRef takeAckTarget(MessagePtr const& message) {
    return std::exchange(const_cast<Message&>(*message).ackTo, ActorRef());
}

}  // namespace

std::shared_ptr<Message> makeAddEndpointMessage(int32_t session) {
    auto message = newMessage(Message::kInternalId);
    AgentProtobuf* agent = message->protocol.mutable_v1()->mutable_internal()->mutable_agent();
    agent->set_op(AgentProtobuf::ADD_ENDPOINT);
    agent->set_session(session);
    return message;
}

void sendAckNow(MessagePtr const& message) {
    if (!message || !message->ackTo) return;
    ActorRef target = takeAckTarget(message);
    target->tell(ActorCell::currentRef(), Message::Ack);
}

void moveAckTarget(MessagePtr const& from, Message& to) {
    if (!from || !from->ackTo) return;
    to.ackTo = takeAckTarget(from);
}
