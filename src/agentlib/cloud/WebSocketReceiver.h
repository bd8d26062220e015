#pragma once
// The reading half of the cloud link: waits for the socket through the
// select actor, reads frames, decodes the v1 blocks of binary frames and
// tells each cloud message to its parent (the cloud WebSocket actor). It
// stops itself when the link goes quiet past the receive time-out, the peer
// closes, a read fails or a block does not decode; the parent watches it and
// closes the link. Everything decoded before a bad block is delivered.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/net/WebSocketLink.h"

class Association;

// What the receiver tells its parent: the cloud messages of one v1 block, in
// order, in one tell: a mailbox hop (and on a busy core a switch between the
// two actors' threads) per block, not per record. The records are gathered
// in the mailbox batch they go on in, so passing them on links one node.
class ReceivedBlock : public Message {
public:
    explicit ReceivedBlock(size_t capacity) : Message(Message::kInternalId), records(capacity) {}
    // The one actor a block is told to hands the records on by moving them
    // (as with an acknowledgement, the one thing its holder may take): each
    // record then keeps the single reference it was decoded with.
    ActorCell::MessageBatch takeRecords() const { return std::move(records); }
    mutable ActorCell::MessageBatch records;
};

template <class S>
class WebSocketReceiver : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn, const std::string& url,
                       std::shared_ptr<Association> association);

    WebSocketReceiver(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn, std::string url,
                      std::shared_ptr<Association> association);

    void preStart() override;
    void postStop() override;
    void receive(const SelecterMessage& reply) override;
    ~WebSocketReceiver() noexcept(false) override;

    // Frames read back to back before the select actor is asked again, or
    // fewer once a pass has passed on this many records: the link's parent
    // and the agent then run before the next pass, so the records of a burst
    // of large frames are handled while their memory is still in the cache,
    // not after the receiver decoded the whole burst (tens of megabytes,
    // faulted in afresh each time).
    static constexpr int kFramesPerPass = 64;
    static constexpr size_t kRecordsPerPass = 1000;

private:
    void requestRead();
    // One frame; false when none has arrived whole or the receiver stopped.
    bool readFrame();
    void deliverBlocks(const char* data, int size, int flags);
    void stop();

    LinkReader<S> m_webSocket;
    std::string m_url;
    std::shared_ptr<Association> m_association;
    int32_t m_receiveTimeout;
    std::vector<char> m_buffer;
    int32_t m_bufferSize = 0;
    // The records of the block being decoded; kept from block to block, so
    // it does not grow by doubling each time.
    std::vector<MessagePtr> m_records;
    size_t m_passRecords = 0;
    bool m_stopped = false;
};
