#include "agentlib/net/SessionMessages.h"

#include "agent/v1/internal.pb.h"
#include "agentlib/actor/ActorCell.h"

std::shared_ptr<Message> makeAddEndpointMessage(int32_t session) {
    auto message = newMessage(Message::kInternalId);
    AgentProtobuf* agent = message->protocol.mutable_v1()->mutable_internal()->mutable_agent();
    agent->set_op(AgentProtobuf::ADD_ENDPOINT);
    agent->set_session(session);
    return message;
}

void sendAckNow(MessagePtr const& message) {
    if (!message || !message->ackTo) return;
    ActorRef target = message->takeAckTarget();
    target->tell(ActorCell::currentRef(), Message::Ack);
}

void moveAckTarget(MessagePtr const& from, Message const& to) {
    if (!from || !from->ackTo) return;
    to.ackTo = from->takeAckTarget();
}
