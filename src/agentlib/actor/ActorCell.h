#pragma once
// The runtime's half of an actor: it owns the Actor object, its mailbox, its
// place in the tree, its watchers and its lifecycle, and is what a dispatcher
// thread runs. Everything but the mailbox, the scheduled flag, the change to
// DEAD and the receive timer is touched only by the one thread running the
// cell (the scheduled flag guarantees there is at most one). The mailbox takes
// envelopes from any thread without a lock: telling never waits for another
// teller or for the running thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <type_traits>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/actor/LiveCells.h"
#include "agentlib/actor/Message.h"
#include "agentlib/actor/Props.h"
#include "agentlib/actor/SystemTimer.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"

class AbstractLogger;
class Actor;
class Future;
struct MessageRun;

class ActorCell {
    struct Private {};

public:
    enum State : int32_t { CREATE = 0, PRESTART, IDLE, RECEIVE, POISONPILL, CHILDWAIT, POSTSTOP, DEAD };

    struct Envelope {
        ActorRef sender;
        MessagePtr message;
    };

    // A delayed tell: holds its target and sender weakly and its message strongly.
    class ScheduledSend : public TimerTask {
    public:
        ScheduledSend(const ActorRef& target, const ActorRef& from, MessagePtr payload);
        void run() override;

    private:
        WeakActorRef m_target;
        WeakActorRef m_from;
        MessagePtr m_payload;
    };

    // Use the creation functions of Actor; public only for make_shared.
    ActorCell(Private, Actor* actor, std::string name, DispatcherPtr dispatcher, const Config& config);
    ~ActorCell();
    ActorCell(const ActorCell&) = delete;
    ActorCell& operator=(const ActorCell&) = delete;

    // Creation: calls `props` on this thread, makes the cell (not started).
    static ActorRef create(const Props& props, std::string name, DispatcherPtr dispatcher);
    // Makes `child` a child of this cell and starts it.
    void addChild(const ActorRef& child);
    // Schedules the first run; the cell keeps itself alive until it is dead.
    void start();
    // The root: its own parent, with no weak parent.
    void startAsRoot();

    // Appends an envelope and schedules the cell; any thread, any state.
    void tell(const ActorRef& sender, MessagePtr message);
    // Appends the messages in their order as one step, from one sender, and
    // schedules the cell at most once: no other teller's message comes
    // between them. A range given as an rvalue gives up its messages (the
    // references move, no count changes); an lvalue range is copied.
    template <class Range>
    void tellAll(const ActorRef& sender, Range&& messages);
    class MessageBatch;
    // The same for messages gathered straight into a batch: its node goes
    // into the mailbox as it stands, nothing is copied or moved again.
    void tellAll(const ActorRef& sender, MessageBatch&& messages);
    void schedule();

    // Blocks until the cell is DEAD; a blocking section when called from an actor.
    static void awaitTermination(const ActorRef& cell);

    // Tells `target` the message on behalf of a new promise worker and
    // returns the worker's future: the reply, "future failed - terminated
    // from <path>" when the target ends first, or "promise timed out after N
    // ms". An empty target gives a future failed with "null actor". Defined
    // with the futures.
    static std::shared_ptr<Future> ask(std::shared_ptr<ActorCell> target, std::shared_ptr<Message const> message,
                                       unsigned int timeoutMs);

    // Receive timeout in milliseconds; below 1: none. Takes effect the next
    // time the mailbox runs empty.
    void setReceiveTimeout(int64_t ms);
    void cancelReceiveTimer();

    // Run by a dispatcher thread with the current cell set.
    void run();
    // Sets the thread's current cell for one run of `cell`.
    static void runOnThisThread(const ActorRef& cell);

    // The cell whose actor runs on this thread, or null.
    static ActorCell* current();
    static ActorRef currentRef();

    const std::string& name() const { return m_name; }
    int32_t id() const { return m_id; }
    State state() const { return m_state.load(std::memory_order_acquire); }
    Config& config() { return m_config; }
    const DispatcherPtr& dispatcher() const { return m_dispatcher; }
    Actor* actor() const { return m_actor; }
    ActorRef self() const { return m_selfWeak.lock(); }
    const ActorRef& parent() const { return m_parent; }
    const ActorRef& sender() const { return *m_senderHeld; }
    const MessagePtr& currentMessage() const { return m_message; }
    size_t childCount() const { return m_childCount.load(std::memory_order_relaxed); }
    // The parent as paths show it: the cell itself for the root, else the
    // adopting cell while it exists.
    ActorRef pathParent() const { return m_isRoot ? m_selfWeak.lock() : m_parentWeak.lock(); }

    // Record of the actors this one watches (kept by watch/unwatch).
    void addWatching(const ActorRef& ref) { m_watching.insert(ref); }
    void removeWatching(const ActorRef& ref) { m_watching.erase(ref); }

    // Number of cells alive in the process.
    static size_t cellCount();
    // Waits until at most `count` cells are alive; false when `timeout`
    // passed first. Cells die when their last reference goes, which may be
    // on a dispatcher thread just after the cell became DEAD.
    static bool waitForCellCount(size_t count, std::chrono::milliseconds timeout);
    // The actor table: dispatchers, then one row per cell (`all` false: only
    // cells that are not IDLE).
    static void dumpActorTable(int level, bool all, AbstractLogger& logger);

    // The process-wide timer that delayed sends go through (set by the actor system).
    static void setTimer(SystemTimer* timer);
    static SystemTimer* timer();

private:
    class ReceiveTimeoutTask;
    friend std::string nameOf(const ActorCell* cell);

    // An envelope as the running thread takes it. `lentSender` is set instead
    // of `sender` for a message of a batch that is not its last: the batch's
    // own reference, no count taken per message. Not in the mailbox node,
    // which stays as small as one envelope.
    struct Taken : Envelope {
        const ActorRef* lentSender = nullptr;
        const ActorRef& from() const { return lentSender ? *lentSender : sender; }
    };
    // A node of one envelope lives in its teller's message run when it has
    // one (`run`), else on the heap.
    struct MailboxNode {
        Envelope envelope;
        std::atomic<MailboxNode*> next{nullptr};
        MessageRun* run = nullptr;
    };
    // The messages of one tellAll in one allocation: a node whose envelope
    // holds the sender and the batch mark, followed by the messages, which
    // the running thread takes one at a time. Each still arrives as its own
    // message; the batch goes when its successor is taken, like any node.
    struct MailboxBatch : MailboxNode {
        size_t count = 0;
        MessagePtr* messages() { return reinterpret_cast<MessagePtr*>(this + 1); }
    };
    static_assert(sizeof(MailboxBatch) % alignof(MessagePtr) == 0);
    // What a batch's envelope points to: no message, no count.
    static const char s_batchMark;
    static const Message* batchMark() { return reinterpret_cast<const Message*>(&s_batchMark); }
    static bool isBatch(const MailboxNode* node) { return node->envelope.message.get() == batchMark(); }
    static MailboxBatch* newBatch(const ActorRef& sender, size_t count);
    static void deleteNode(MailboxNode* node);

    // Appends (any thread, no lock) and reports whether the cell must be queued.
    bool push(const ActorRef& sender, MessagePtr message);
    // Links the chain first..last in at the tail at once; the same report.
    bool pushChain(MailboxNode* first, MailboxNode* last, size_t count);
    bool mailboxEmpty() const;
    // Envelopes told and not yet taken, as the actor table shows them.
    size_t queuedForTable() const {
        size_t pushed = m_pushed.load(std::memory_order_relaxed);
        size_t taken = m_takenCount.load(std::memory_order_relaxed);
        return pushed > taken ? pushed - taken : 0;
    }
    // Ends a run with an empty mailbox, `lock` held; false when a message
    // arrived meanwhile and the run goes on.
    bool finishRun(std::unique_lock<std::mutex>& lock);
    // One step of the run loop; true when the run is over.
    bool step();
    // Takes the next envelope into `out`; false (with the lock still held in
    // `lock`) when the mailbox is empty.
    bool nextEnvelope(Taken& out, std::unique_lock<std::mutex>& lock);
    bool handleSystemMessage(const ActorRef& sender, const MessagePtr& message);
    void handleException();
    void armReceiveTimerLocked();
    void receiveTimerFired(ReceiveTimeoutTask* task);
    void enterState(State state) { m_state.store(state, std::memory_order_release); }
    void setSender(Taken& envelope);
    void clearSender();

    std::atomic<State> m_state{CREATE};
    ActorRef m_parent;
    WeakActorRef m_parentWeak;
    // A multi-producer, single-consumer queue: tellers swap themselves in at
    // the tail, the running thread takes from the head, which is always a
    // node whose envelope was already taken.
    alignas(64) std::atomic<MailboxNode*> m_tail;
    std::atomic<size_t> m_pushed{0};
    alignas(64) MailboxNode* m_head;
    // Messages already taken from the batch after the head; running thread only.
    size_t m_batchTaken = 0;
    std::atomic<size_t> m_takenCount{0};
    // Set while the cell is in its dispatcher's run queue or running. Every
    // teller reads it, so it keeps a line of its own: beside the head, which
    // the running thread writes for every message, each tell would fetch it
    // back from the running thread's core.
    alignas(64) std::atomic<bool> m_scheduled{false};
    alignas(64) ActorRef m_self;
    WeakActorRef m_selfWeak;
    ActorRef m_sender;
    // Who holds the current sender: m_sender, or the batch of the current
    // message while more of its messages wait (the batch stays until its
    // successor is taken, so for the whole handler).
    const ActorRef* m_senderHeld = &m_sender;
    std::set<ActorRef> m_children;
    std::set<WeakActorRef, std::owner_less<WeakActorRef>> m_watchers;
    std::set<ActorRef> m_watching;
    MessagePtr m_message;
    std::mutex m_lock;
    std::condition_variable m_condition;
    int m_waiters = 0;  // threads awaiting the end; none: no broadcast
    std::string m_name;
    int32_t m_id;
    bool m_isRoot = false;
    int64_t m_receiveTimeout = -1;
    std::shared_ptr<ReceiveTimeoutTask> m_receiveTimer;
    int64_t m_receiveTimerDueUs = 0;
    // The timer and its generation the pending task was scheduled with: a
    // task dropped by a cancel or a new timer will never fire.
    SystemTimer* m_receiveTimerOn = nullptr;
    uint64_t m_receiveTimerGeneration = 0;
    // 0: disarmed. Set only by the running thread, which reads it without
    // the lock to see whether taking a message must disarm it.
    std::atomic<int64_t> m_receiveDeadlineUs{0};
    Config m_config;
    DispatcherPtr m_dispatcher;
    Actor* m_actor;

    // For the actor table, which runs on other threads: cells resolved
    // through the set of live cells, counters read without the cell lock.
    std::atomic<ActorCell*> m_senderShown{nullptr};
    std::atomic<ActorCell*> m_parentShown{nullptr};
    std::atomic<size_t> m_childCount{0};
    LiveCells::Entry m_live;
};

// Messages gathered for one tellAll, in the mailbox node they will travel in:
// a teller that builds its messages one by one puts each in place once.
// Filled by one thread; given up by tellAll, or freed with its messages.
class ActorCell::MessageBatch {
public:
    // Room for `capacity` messages, at most.
    explicit MessageBatch(size_t capacity);
    MessageBatch(MessageBatch&& other) noexcept
        : m_node(std::exchange(other.m_node, nullptr)), m_capacity(std::exchange(other.m_capacity, 0)) {}
    MessageBatch& operator=(MessageBatch&&) = delete;
    ~MessageBatch() {
        if (m_node) deleteNode(m_node);
    }
    void push_back(MessagePtr message);
    size_t size() const { return m_node ? m_node->count : 0; }
    bool empty() const { return size() == 0; }

private:
    friend class ActorCell;
    MailboxBatch* m_node;
    size_t m_capacity;
};

template <class Range>
void ActorCell::tellAll(const ActorRef& sender, Range&& messages) {
    const size_t count = std::size(messages);
    if (count == 0) return;
    constexpr bool give = !std::is_lvalue_reference_v<Range>;
    if (count == 1) {
        auto& message = *std::begin(messages);
        if (!message) systemAssert("message", __FILE_NAME__, __LINE__);
        if constexpr (give) {
            tell(sender, std::move(message));
        } else {
            tell(sender, message);
        }
        return;
    }
    MailboxBatch* batch = newBatch(sender, count);
    MessagePtr* slot = batch->messages();
    for (auto& message : messages) {
        if (!message) {
            deleteNode(batch);
            systemAssert("message", __FILE_NAME__, __LINE__);
        }
        if constexpr (give) {
            new (slot++) MessagePtr(std::move(message));
        } else {
            new (slot++) MessagePtr(message);
        }
        ++batch->count;
    }
    if (pushChain(batch, batch, count)) m_dispatcher->enqueue(m_selfWeak.lock());
}
