#pragma once
// The envelope every actor exchange travels in. A Message is built once,
// shared immutably (std::shared_ptr<Message const>) by the sender, the
// mailboxes and the handler, and destroyed by its last holder, which is when
// the optional acknowledgement goes out.
//
// The context and the payload live in a protobuf arena whose first block is
// part of the Message itself, so a newly built small message (its context,
// its payload and every nested part of it) is one allocation, and dropping it
// is one free. Larger payloads continue in blocks the arena takes from the
// heap, all given back with the message.

#include <atomic>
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
class Message;
using ActorRef = std::shared_ptr<ActorCell>;

// One place in a mailbox: the sender and the message told, and the next
// place. Every Message carries one, so telling a message that sits in no
// mailbox yet needs no node of its own; a message already queued somewhere
// goes in a separate node. Used only by the mailbox.
struct MailboxLink {
    std::atomic<MailboxLink*> next{nullptr};
    ActorRef sender;
    // While queued in its own message's link: that message itself.
    std::shared_ptr<Message const> message;
    // A node of its own, deleted once taken.
    bool separate = false;
    // Held by whoever queued the link, from the telling until the envelope
    // was taken out of it.
    std::atomic<bool> inUse{false};
};

class Message {
    // Room for the arena's own bookkeeping (about 100 bytes) and a small
    // payload: the context with its gate session and a v1 message nested
    // three deep, as internal messages are.
    static constexpr size_t kFirstBlockBytes = 304;
    alignas(8) char m_firstBlock[kFirstBlockBytes];
    google::protobuf::Arena m_arena;

public:
    // Session id of the cloud link; -1000 on actor-system control messages,
    // -1001 on internal messages that belong to no session.
    static constexpr int32_t kSystemId = -1000;
    static constexpr int32_t kInternalId = -1001;

    explicit Message(int32_t id);
    Message(Message const& other);
    Message& operator=(Message const&) = delete;
    virtual ~Message();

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

    int32_t id;
    // Both belong to the message's arena: a sub-message taken from them with
    // release_* is a copy, and one handed to them with set_allocated_* is
    // owned by the message from then on, as with any protobuf message.
    agent::v2::CloudContext& ctx;
    agent::Protocol& protocol;
    mutable ActorRef ackTo;
    std::vector<ActorRef> actors;

private:
    friend class ActorCell;
    mutable MailboxLink m_link;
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
