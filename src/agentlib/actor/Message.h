#pragma once
// The envelope every actor exchange travels in. A Message is built once,
// shared immutably (std::shared_ptr<Message const>) by the sender, the
// mailboxes and the handler, and destroyed by its last holder, which is when
// the optional acknowledgement goes out.
//
// A message from newMessage or copyMessage is built in its thread's message
// run (see MessageRun.h): the message, its context and every nested part of
// its payload share a block with the thread's other recent messages. Any
// other message keeps its context and payload on the heap.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "agent/protocol.pb.h"
#include "agent/v2/routing.pb.h"

class ActorCell;
struct MessageOwnParts;
using ActorRef = std::shared_ptr<ActorCell>;

class Message {
public:
    // Session id of the cloud link; -1000 on actor-system control messages,
    // -1001 on internal messages that belong to no session.
    static constexpr int32_t kSystemId = -1000;
    static constexpr int32_t kInternalId = -1001;

    explicit Message(int32_t id);
    Message(Message const& other);
    // The context and payload, and all that is later added to them, built in
    // `arena`, which must outlive the message.
    Message(int32_t id, google::protobuf::Arena& arena);
    Message(Message const& other, google::protobuf::Arena& arena);
    Message& operator=(Message const&) = delete;
    virtual ~Message();

    // Made by sharePayload only (below), which alone can make the key.
    class PayloadShare {
        PayloadShare() = default;
        friend std::shared_ptr<Message const> sharePayload(int32_t id, std::shared_ptr<Message const> source);
    };
    // Its own context for `id`, the payload of `source`: in `arena`, or on
    // the heap.
    Message(PayloadShare, int32_t id, google::protobuf::Arena& arena, std::shared_ptr<Message const> source);
    Message(PayloadShare, int32_t id, std::shared_ptr<Message const> source);

    // The v1 payload, or the empty default instance when the payload is not v1.
    AgentMsg const& v1() const;

    // Replaces the content of `message` with one bare v1 AgentMsg read from the
    // whole stream (id 0, gate session 0). Defined with the wire codec.
    static bool parseV1(Message& message, std::istream& stream);

    // Messages alive in the process right now (every construction and copy
    // counts up, every destruction down).
    static int32_t liveCount();

    // Told to `ackTo` when a message that carries one is destroyed.
    static std::shared_ptr<Message const> const Ack;

    // Hands the acknowledgement over to the caller, who then owes it (relays
    // it on a copy or sends it at once); the message itself then sends none.
    // Messages travel as const to keep their content fixed; the
    // acknowledgement is the one thing its current holder may take.
    ActorRef takeAckTarget() const { return std::exchange(ackTo, ActorRef()); }

private:
    Message(int32_t id, MessageOwnParts* parts);
    Message(Message const& other, MessageOwnParts* parts);
    Message(int32_t id, MessageOwnParts* parts, std::shared_ptr<Message const> source);

    // The context and payload when the message has no arena.
    MessageOwnParts* m_ownParts = nullptr;
    // Built in its thread's run, which outlives it (see ~Message).
    bool m_inThreadRun = false;
    // The message whose payload this one reads, held while this one lives.
    std::shared_ptr<Message const> m_payloadSource;

    // A new message (from an id) or a copy (from a message) in the calling
    // thread's run; on the heap once the thread is ending.
    template <class Source>
    static std::shared_ptr<Message> buildInThreadRun(Source const& source);

    friend std::shared_ptr<Message> newMessage(int32_t id);
    friend std::shared_ptr<Message> copyMessage(Message const& message);
    friend std::shared_ptr<Message const> sharePayload(int32_t id, std::shared_ptr<Message const> source);

public:
    int32_t id;
    // Owned by the message or by its arena: a sub-message taken from them
    // with release_* is a copy, and one handed to them with set_allocated_*
    // belongs to the message from then on, as with any protobuf message.
    agent::v2::CloudContext& ctx;
    agent::Protocol& protocol;
    mutable ActorRef ackTo;
    std::vector<ActorRef> actors;
};

using MessagePtr = std::shared_ptr<Message const>;

// A named timer tick (id -1001, internal `singleton`). Receivers recognise a
// tick by pointer identity, never by its name.
class SingletonMessage : public Message {
public:
    explicit SingletonMessage(std::string const& name);
};

// The failure value of a future (id -1001, internal `failure`).
class FailureMessage : public Message {
public:
    explicit FailureMessage(std::string const& text);
};

std::shared_ptr<Message> newMessage(int32_t id);
std::shared_ptr<Message> copyMessage(Message const& message);

// A message of `id` (its gate session `id` too, no acknowledgement target, no
// actors) whose payload is `source`'s own, not a copy: what a relay hands on
// under its own id reads the same as a copy would, without copying the
// payload (a received datagram's bytes). Const, as the payload belongs to
// `source`, which every holder of either sees fixed; `source` lives at least
// as long.
std::shared_ptr<Message const> sharePayload(int32_t id, std::shared_ptr<Message const> source);
