#include "agentlib/actor/Message.h"

#include <atomic>

#include "agentlib/actor/ActorCell.h"

namespace {

// The live count is kept in slices, one per group of threads: a message is
// built and dropped on many threads at once, and a single counter would make
// every one of them wait for the same cache line. The sum is exact whenever
// no message is being built or dropped.
struct alignas(64) LiveSlice {
    std::atomic<int32_t> count{0};
};
constexpr size_t kLiveSlices = 16;
LiveSlice g_liveSlices[kLiveSlices];
std::atomic<size_t> g_nextSlice{0};

std::atomic<int32_t>& liveSlice() {
    thread_local std::atomic<int32_t>& slice =
        g_liveSlices[g_nextSlice.fetch_add(1, std::memory_order_relaxed) % kLiveSlices].count;
    return slice;
}

}  // namespace

std::shared_ptr<Message const> const Message::Ack = std::make_shared<SingletonMessage>("Message::Ack");

Message::Message(int32_t id) : id(id) {
    ctx.mutable_gate_session()->set_id(id);
    liveSlice().fetch_add(1, std::memory_order_relaxed);
}

Message::Message(Message const& other)
    : id(other.id), ctx(other.ctx), protocol(other.protocol), ackTo(other.ackTo), actors(other.actors) {
    liveSlice().fetch_add(1, std::memory_order_relaxed);
}

Message::~Message() {
    liveSlice().fetch_sub(1, std::memory_order_relaxed);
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
    int32_t live = 0;
    for (const LiveSlice& slice : g_liveSlices) live += slice.count.load(std::memory_order_relaxed);
    return live;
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
