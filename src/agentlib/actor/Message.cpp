#include "agentlib/actor/Message.h"

#include <string>
#include <vector>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/LiveMessageCount.h"
#include "agentlib/actor/MessageRun.h"

namespace {

// A payload this large on the wire may hold strings whose buffers are worth
// giving back with the message rather than with its run.
constexpr size_t kReleaseStringsFromBytes = 4096;
// Buffers of strings shorter than this are left to the run.
constexpr size_t kReleasedStringBytes = 256;

// Gives back the heap buffers of the longer strings in `message` and below.
// A string in an arena keeps its buffer until the arena goes, which for a
// message built in a run is when the run's last message goes: a body of
// megabytes would stay while a neighbour of its run lives on. The string
// objects themselves stay, emptied, for the arena to destroy. Map fields keep
// theirs.
void releaseStringBuffers(google::protobuf::Message& message) {
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    auto release = [](const std::string& text) {
        if (text.capacity() >= kReleasedStringBytes) std::string().swap(const_cast<std::string&>(text));
    };
    for (const FieldDescriptor* field : fields) {
        if (field->is_map()) continue;
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            std::string scratch;
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    release(reflection->GetRepeatedStringReference(message, field, i, &scratch));
                }
            } else {
                release(reflection->GetStringReference(message, field, &scratch));
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    releaseStringBuffers(*reflection->MutableRepeatedMessage(&message, field, i));
                }
            } else {
                releaseStringBuffers(*reflection->MutableMessage(&message, field));
            }
        }
    }
}

}  // namespace

// The context and payload of a message without an arena, in one allocation.
struct MessageOwnParts {
    agent::v2::CloudContext ctx;
    agent::Protocol protocol;
};

std::shared_ptr<Message const> const Message::Ack = std::make_shared<SingletonMessage>("Message::Ack");

Message::Message(int32_t id) : Message(id, new MessageOwnParts()) {}

Message::Message(int32_t id, MessageOwnParts* parts)
    : m_ownParts(parts), id(id), ctx(parts->ctx), protocol(parts->protocol) {
    ctx.mutable_gate_session()->set_id(id);
    countLiveMessages(1);
}

Message::Message(int32_t id, google::protobuf::Arena& arena)
    : id(id),
      ctx(*google::protobuf::Arena::CreateMessage<agent::v2::CloudContext>(&arena)),
      protocol(*google::protobuf::Arena::CreateMessage<agent::Protocol>(&arena)) {
    ctx.mutable_gate_session()->set_id(id);
    countLiveMessages(1);
}

Message::Message(PayloadShare, int32_t id, google::protobuf::Arena& arena, std::shared_ptr<Message const> source)
    : m_payloadSource(std::move(source)),
      id(id),
      ctx(*google::protobuf::Arena::CreateMessage<agent::v2::CloudContext>(&arena)),
      protocol(m_payloadSource->protocol) {
    ctx.mutable_gate_session()->set_id(id);
    countLiveMessages(1);
}

Message::Message(PayloadShare, int32_t id, std::shared_ptr<Message const> source)
    : Message(id, new MessageOwnParts(), std::move(source)) {}

Message::Message(int32_t id, MessageOwnParts* parts, std::shared_ptr<Message const> source)
    : m_ownParts(parts), m_payloadSource(std::move(source)), id(id), ctx(parts->ctx),
      protocol(m_payloadSource->protocol) {
    ctx.mutable_gate_session()->set_id(id);
    countLiveMessages(1);
}

Message::Message(Message const& other) : Message(other, new MessageOwnParts{other.ctx, other.protocol}) {}

Message::Message(Message const& other, MessageOwnParts* parts)
    : m_ownParts(parts), id(other.id), ctx(parts->ctx), protocol(parts->protocol), ackTo(other.ackTo),
      actors(other.actors) {
    countLiveMessages(1);
}

Message::Message(Message const& other, google::protobuf::Arena& arena)
    : id(other.id),
      ctx(*google::protobuf::Arena::CreateMessage<agent::v2::CloudContext>(&arena)),
      protocol(*google::protobuf::Arena::CreateMessage<agent::Protocol>(&arena)),
      ackTo(other.ackTo),
      actors(other.actors) {
    ctx.CopyFrom(other.ctx);
    protocol.CopyFrom(other.protocol);
    countLiveMessages(1);
}

Message::~Message() {
    countLiveMessages(-1);
    if (ackTo) {
        // Whoever lets go last acknowledges, from whatever thread that is.
        ActorRef target = std::move(ackTo);
        target->tell(ActorCell::currentRef(), Ack);
    }
    if (m_ownParts) {
        delete m_ownParts;
    } else if (m_payloadSource) {
        // The payload is the source's, which gives back its buffers itself.
    } else if (m_inThreadRun && protocol.ByteSizeLong() >= kReleaseStringsFromBytes) {
        // The rest of what the arena holds goes with the arena.
        releaseStringBuffers(protocol);
    }
}

AgentMsg const& Message::v1() const {
    return protocol.has_v1() ? protocol.v1() : AgentMsg::default_instance();
}

int32_t Message::liveCount() { return static_cast<int32_t>(liveMessages()); }

SingletonMessage::SingletonMessage(std::string const& name) : Message(kInternalId) {
    protocol.mutable_v1()->mutable_internal()->set_singleton(name);
}

FailureMessage::FailureMessage(std::string const& text) : Message(kInternalId) {
    protocol.mutable_v1()->mutable_internal()->set_failure(text);
}

template <class Source>
std::shared_ptr<Message> Message::buildInThreadRun(Source const& source) {
    MessageRun* run = threadMessageRun();
    if (!run) return std::make_shared<Message>(source);
    auto message = std::allocate_shared<Message>(MessageRunAllocator<Message>(run), source, run->arena);
    message->m_inThreadRun = true;
    return message;
}

std::shared_ptr<Message> newMessage(int32_t id) { return Message::buildInThreadRun(id); }

std::shared_ptr<Message> copyMessage(Message const& message) { return Message::buildInThreadRun(message); }

std::shared_ptr<Message const> sharePayload(int32_t id, std::shared_ptr<Message const> source) {
    MessageRun* run = threadMessageRun();
    if (!run) return std::make_shared<Message>(Message::PayloadShare(), id, std::move(source));
    auto message = std::allocate_shared<Message>(MessageRunAllocator<Message>(run), Message::PayloadShare(), id,
                                                 run->arena, std::move(source));
    message->m_inThreadRun = true;
    return message;
}
