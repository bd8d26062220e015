#include "agentlib/actor/ActorCell.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <exception>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/MessageRun.h"
#include "agentlib/actor/SystemMessage.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/core/AbstractLogger.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/CurrentActor.h"
#include "agentlib/core/Log.h"
#include "agentlib/actor/PlatformHooks.h"
#include "agentlib/actor/SystemStats.h"

namespace {

std::atomic<int32_t> g_cellIds{0};
thread_local ActorRef t_currentCell;
std::atomic<SystemTimer*> g_timer{nullptr};

Config* currentConfigHook() {
    ActorCell* cell = ActorCell::current();
    return cell ? &cell->config() : nullptr;
}

bool currentNameHook(std::string& nameAndId) {
    ActorCell* cell = ActorCell::current();
    if (!cell) return false;
    nameAndId = nameOf(cell);
    return true;
}

void installHooksOnce() {
    static const bool installed = [] {
        setCurrentActorHooks(&currentConfigHook, &currentNameHook);
        return true;
    }();
    (void)installed;
}

bool isAttach(const MessagePtr& message) {
    return message->id == Message::kSystemId && message->v1().internal().has_actor() &&
           message->v1().internal().actor().op() == ActorSystemProtobuf_Op_ATTACH_ACTOR &&
           !message->actors.empty();
}

// A cell that the table may name: it is still among the live cells (the
// view keeps it from going away meanwhile).
std::string shownName(const LiveCells::View& live, ActorCell* cell) {
    if (!cell || !live.contains(cell)) return "(none)";
    return nameOf(cell);
}

}  // namespace

// ---------------------------------------------------------------- timers

ActorCell::ScheduledSend::ScheduledSend(const ActorRef& target, const ActorRef& from, MessagePtr payload)
    : m_target(target), m_from(from), m_payload(std::move(payload)) {}

void ActorCell::ScheduledSend::run() {
    if (ActorRef target = m_target.lock()) target->tell(m_from.lock(), m_payload);
}

// The one pending receive-timeout task of a cell. It is not withdrawn when a
// message restarts the period: the cell only moves its deadline, and a task
// that fires early schedules itself again for the deadline. An actor that
// receives a steady stream under a long timeout thus keeps one task, not one
// per message.
class ActorCell::ReceiveTimeoutTask : public TimerTask {
public:
    explicit ReceiveTimeoutTask(WeakActorRef cell) : m_cell(std::move(cell)) {}
    void run() override {
        if (ActorRef cell = m_cell.lock()) cell->receiveTimerFired(this);
    }

private:
    WeakActorRef m_cell;
};

void ActorCell::setTimer(SystemTimer* timer) {
    g_timer.store(timer, std::memory_order_release);
}

SystemTimer* ActorCell::timer() {
    return g_timer.load(std::memory_order_acquire);
}

void ActorCell::setReceiveTimeout(int64_t ms) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_receiveTimeout = ms < 1 ? -1 : ms;
    if (m_receiveTimeout < 1) m_receiveDeadlineUs.store(0, std::memory_order_relaxed);
}

void ActorCell::cancelReceiveTimer() {
    std::shared_ptr<ReceiveTimeoutTask> task;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        task = std::move(m_receiveTimer);
        m_receiveDeadlineUs.store(0, std::memory_order_relaxed);
    }
    if (task) task->cancel();
}

void ActorCell::armReceiveTimerLocked() {
    if (m_receiveTimeout < 1) return;
    SystemTimer* systemTimer = timer();
    if (!systemTimer) return;
    const int64_t deadline = systemTimer->nowUs() + m_receiveTimeout * 1000;
    m_receiveDeadlineUs.store(deadline, std::memory_order_relaxed);
    bool stillPending = m_receiveTimer && m_receiveTimerOn == systemTimer &&
                        m_receiveTimerGeneration == systemTimer->generation();
    // The pending task fires no later than the new deadline and moves itself on.
    if (stillPending && m_receiveTimerDueUs <= deadline) return;
    if (m_receiveTimer) m_receiveTimer->cancel();
    m_receiveTimer = std::make_shared<ReceiveTimeoutTask>(m_selfWeak);
    m_receiveTimerDueUs = deadline;
    m_receiveTimerOn = systemTimer;
    m_receiveTimerGeneration = systemTimer->generation();
    systemTimer->schedule(m_receiveTimer, m_receiveTimerDueUs);
}

void ActorCell::receiveTimerFired(ReceiveTimeoutTask* task) {
    ActorRef self = m_selfWeak.lock();
    std::unique_lock<std::mutex> lock(m_lock);
    if (task != m_receiveTimer.get()) return;
    SystemTimer* systemTimer = timer();
    const int64_t deadline = m_receiveDeadlineUs.load(std::memory_order_relaxed);
    if (deadline == 0 || !systemTimer || !self) {
        m_receiveTimer.reset();
        return;
    }
    if (systemTimer->nowUs() < deadline) {
        m_receiveTimerDueUs = deadline;
        m_receiveTimerOn = systemTimer;
        m_receiveTimerGeneration = systemTimer->generation();
        systemTimer->schedule(m_receiveTimer, m_receiveTimerDueUs);
        return;
    }
    m_receiveTimer.reset();
    m_receiveDeadlineUs.store(0, std::memory_order_relaxed);
    if (push(self, Actor::RECEIVE_TIMEOUT)) {
        lock.unlock();
        m_dispatcher->enqueue(self);
    }
}

// ---------------------------------------------------------------- creation

ActorCell::ActorCell(Private, Actor* actor, std::string name, DispatcherPtr dispatcher, const Config& config)
    : m_tail(new MailboxNode()),
      m_head(m_tail.load(std::memory_order_relaxed)),
      m_name(std::move(name)),
      m_id(g_cellIds.fetch_add(1)),
      m_config(config),
      m_dispatcher(std::move(dispatcher)),
      m_actor(actor) {
    m_actor->m_cell = this;
    LiveCells::add(m_live, this);
}

ActorCell::~ActorCell() {
    LiveCells::remove(m_live);
    if (m_receiveTimer) m_receiveTimer->cancel();
    while (m_head) deleteNode(std::exchange(m_head, m_head->next.load(std::memory_order_acquire)));
    if (m_actor) {
        Actor* actor = m_actor;
        m_actor = nullptr;
        try {
            delete actor;
        } catch (...) {
            if (logLevel() >= 3) log(3, "Unhandled exception in actor " + nameOf(this));
        }
    }
}

ActorRef ActorCell::create(const Props& props, std::string name, DispatcherPtr dispatcher) {
    installHooksOnce();
    std::unique_ptr<Actor> actor(props());
    if (!actor) throw std::invalid_argument("Props returned no actor");
    ActorCell* creator = current();
    const Config& creatorConfig = creator ? creator->config() : Config::global();
    auto cell = std::make_shared<ActorCell>(Private{}, actor.get(), std::move(name), std::move(dispatcher),
                                            creatorConfig);
    actor.release();
    cell->m_selfWeak = cell;
    return cell;
}

void ActorCell::addChild(const ActorRef& child) {
    const State state = this->state();
    if (state == POSTSTOP || state == DEAD) {
        // Nobody would stop it or hear of its end: it stops at once, and what
        // is told to it later is dropped by its dead cell.
        child->tell(ActorRef(), Actor::POISON_PILL);
        child->start();
        return;
    }
    ActorRef self = m_selfWeak.lock();
    // A child that arrives while this cell waits for its children to stop
    // must stop too, or the wait never ends.
    if (state == POISONPILL || state == CHILDWAIT) child->tell(self, Actor::POISON_PILL);
    child->m_parent = self;
    child->m_parentWeak = self;
    child->m_parentShown.store(this, std::memory_order_relaxed);
    m_children.insert(child);
    m_childCount.store(m_children.size(), std::memory_order_relaxed);
    child->start();
}

void ActorCell::start() {
    ActorRef self = m_selfWeak.lock();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_self = self;
        if (m_scheduled.exchange(true)) return;
    }
    m_dispatcher->enqueue(std::move(self));
}

void ActorCell::startAsRoot() {
    m_isRoot = true;
    m_parent = m_selfWeak.lock();
    start();
}

// ---------------------------------------------------------------- telling

// Only its address is used: it tells a batch from a node of one envelope,
// whose message is never empty until it is taken.
const char ActorCell::s_batchMark = 0;

ActorCell::MailboxBatch* ActorCell::newBatch(const ActorRef& sender, size_t count) {
    void* memory = ::operator new(sizeof(MailboxBatch) + count * sizeof(MessagePtr));
    auto* batch = new (memory) MailboxBatch();
    batch->envelope.sender = sender;
    // The aliasing constructor with an empty owner: a pointer with no count.
    batch->envelope.message = MessagePtr(MessagePtr(), batchMark());
    return batch;
}

void ActorCell::deleteNode(MailboxNode* node) {
    if (MessageRun* run = node->run) {
        node->~MailboxNode();
        releaseMessageRun(run, 1);
        return;
    }
    if (!isBatch(node)) {
        delete node;
        return;
    }
    auto* batch = static_cast<MailboxBatch*>(node);
    MessagePtr* messages = batch->messages();
    for (size_t i = 0; i < batch->count; ++i) messages[i].~MessagePtr();
    batch->~MailboxBatch();
    ::operator delete(batch);
}

ActorCell::MessageBatch::MessageBatch(size_t capacity)
    : m_node(newBatch(ActorRef(), capacity)), m_capacity(capacity) {}

void ActorCell::MessageBatch::push_back(MessagePtr message) {
    if (!message) systemAssert("message", __FILE_NAME__, __LINE__);
    if (size() >= m_capacity) systemAssert("batch capacity", __FILE_NAME__, __LINE__);
    new (m_node->messages() + m_node->count) MessagePtr(std::move(message));
    ++m_node->count;
}

void ActorCell::tellAll(const ActorRef& sender, MessageBatch&& messages) {
    MailboxBatch* batch = messages.m_node;
    const size_t count = messages.size();
    if (count == 0) return;
    messages.m_node = nullptr;
    messages.m_capacity = 0;
    batch->envelope.sender = sender;
    if (pushChain(batch, batch, count)) m_dispatcher->enqueue(m_selfWeak.lock());
}

bool ActorCell::push(const ActorRef& sender, MessagePtr message) {
    MailboxNode* node;
    if (MessageRun* run = threadMessageRun()) {
        void* storage = run->take(sizeof(MailboxNode), alignof(MailboxNode));
        node = new (storage) MailboxNode{Envelope{sender, std::move(message)}};
        node->run = run;
    } else {
        node = new MailboxNode{Envelope{sender, std::move(message)}};
    }
    return pushChain(node, node, 1);
}

bool ActorCell::pushChain(MailboxNode* first, MailboxNode* last, size_t count) {
    // Sequentially consistent with the running thread's clearing of the
    // scheduled flag and its look at the tail: either it sees this chain, or
    // this teller sees the flag cleared and queues the cell. The chain's own
    // links were made before the swap publishes its last node.
    MailboxNode* previous = m_tail.exchange(last);
    // Counted while the swap's line is still this core's and nothing is
    // waiting to be stored, before the chain can be taken.
    m_pushed.fetch_add(count, std::memory_order_relaxed);
    previous->next.store(first, std::memory_order_release);
    return !m_scheduled.load() && !m_scheduled.exchange(true);
}

bool ActorCell::mailboxEmpty() const {
    return m_tail.load() == m_head;
}

void ActorCell::tell(const ActorRef& sender, MessagePtr message) {
    if (!message) systemAssert("message", __FILE_NAME__, __LINE__);
    if (push(sender, std::move(message))) m_dispatcher->enqueue(m_selfWeak.lock());
}

void ActorCell::schedule() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_scheduled.exchange(true)) return;
    }
    m_dispatcher->enqueue(m_selfWeak.lock());
}

void ActorCell::awaitTermination(const ActorRef& cell) {
    if (!cell) return;
    ActorCell* caller = current();
    if (caller) caller->dispatcher()->enterBlocking();
    {
        std::unique_lock<std::mutex> lock(cell->m_lock);
        ++cell->m_waiters;
        cell->m_condition.wait(lock, [&] { return cell->state() == DEAD; });
        --cell->m_waiters;
    }
    if (caller) caller->dispatcher()->leaveBlocking();
}

// ---------------------------------------------------------------- running

ActorCell* ActorCell::current() {
    return t_currentCell.get();
}

ActorRef ActorCell::currentRef() {
    return t_currentCell;
}

void ActorCell::runOnThisThread(const ActorRef& cell) {
    t_currentCell = cell;
    cell->run();
    t_currentCell.reset();
}

void ActorCell::setSender(Taken& envelope) {
    if (envelope.lentSender) {
        m_senderHeld = envelope.lentSender;
    } else {
        m_sender = std::move(envelope.sender);
        m_senderHeld = &m_sender;
    }
    m_senderShown.store(m_senderHeld->get(), std::memory_order_relaxed);
}

void ActorCell::clearSender() {
    m_sender.reset();
    m_senderHeld = &m_sender;
    m_senderShown.store(nullptr, std::memory_order_relaxed);
}

bool ActorCell::nextEnvelope(Taken& out, std::unique_lock<std::mutex>& lock) {
    MailboxNode* head = m_head;
    MailboxNode* next = head->next.load(std::memory_order_acquire);
    if (!next) {
        if (m_tail.load() == head) {
            lock.lock();
            return false;
        }
        // A teller has taken the tail but not linked its node yet; it is
        // between two instructions.
        while (!(next = head->next.load(std::memory_order_acquire))) std::this_thread::yield();
    }
    if (isBatch(next)) {
        auto* batch = static_cast<MailboxBatch*>(next);
        out.message = std::move(batch->messages()[m_batchTaken]);
        if (++m_batchTaken < batch->count) {
            out.lentSender = &batch->envelope.sender;
        } else {
            // The last of the batch: the batch becomes the head, emptied.
            out.sender = std::move(batch->envelope.sender);
            m_batchTaken = 0;
            m_head = next;
            deleteNode(head);
        }
    } else {
        static_cast<Envelope&>(out) = std::move(next->envelope);
        m_head = next;
        deleteNode(head);
    }
    m_takenCount.store(m_takenCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Taking an envelope restarts the receive-timeout period.
    if (m_receiveDeadlineUs.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_receiveDeadlineUs.store(0, std::memory_order_relaxed);
    }
    return true;
}

bool ActorCell::finishRun(std::unique_lock<std::mutex>& lock) {
    // Once the flag is clear another thread may run the cell: the head is
    // read before.
    MailboxNode* head = m_head;
    m_scheduled.store(false);
    lock.unlock();
    // A teller that still saw the flag set left the queueing to this thread.
    return m_tail.load() == head || m_scheduled.exchange(true);
}

void ActorCell::run() {
    uint32_t budget = m_dispatcher->runBudget();
    uint32_t delivered = 0;
    for (;;) {
        try {
            State state = this->state();
            if (budget && delivered >= budget && (state == PRESTART || state == IDLE || state == RECEIVE)) {
                // Let the other cells of the pool have the thread; the cell
                // stays scheduled and goes to the back of the run queue.
                if (!mailboxEmpty()) {
                    m_dispatcher->enqueue(m_selfWeak.lock());
                    return;
                }
            }
            if (state == PRESTART || state == IDLE || state == RECEIVE) ++delivered;
            if (step()) return;
            // The handler is done: a cell it queued gets a thread. (Waking
            // only when another message follows was measured no faster.)
            Dispatcher::settlePutOffWake();
        } catch (const ActorAbortException& error) {
            if (logLevel() >= 3) log(3, "Actor " + nameOf(this) + " aborted: " + error.text());
            handleException();
        } catch (const Poco::Exception& error) {
            if (logLevel() >= 3) log(3, "Unhandled exception in actor " + nameOf(this) + ": " + error.displayText());
            handleException();
        } catch (const std::exception& error) {
            if (logLevel() >= 3) log(3, "Unhandled exception in actor " + nameOf(this) + ": " + error.what());
            logPerformanceStats();
            validateHeap();
            handleException();
        } catch (...) {
            if (logLevel() >= 3) log(3, "Unhandled exception in actor " + nameOf(this));
            handleException();
        }
    }
}

void ActorCell::handleException() {
    // The abort hook is the actor's code too: a cell the failed handler told
    // must not wait for it.
    Dispatcher::settlePutOffWake();
    if (m_actor) {
        try {
            m_actor->onAbort();
        } catch (...) {
            // The actor is being stopped anyway; a failing hook changes nothing.
        }
    }
    State state = this->state();
    if (state != POSTSTOP && state != DEAD) enterState(POISONPILL);
    clearSender();
    m_message.reset();
}

bool ActorCell::step() {
    switch (state()) {
        case CREATE: {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_self) {
                    // Not started yet: the queued messages wait for the start.
                    m_scheduled.store(false);
                    return true;
                }
            }
            enterState(PRESTART);
            if (logLevel() >= 8) log(8, "preStart; parent " + nameOf(m_parent));
            m_actor->preStart();
            return false;
        }
        case PRESTART:
        case IDLE:
        case RECEIVE: {
            Taken envelope;
            std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
            if (!nextEnvelope(envelope, lock)) {
                // Armed before IDLE shows, so whoever sees IDLE sees the timer armed.
                armReceiveTimerLocked();
                enterState(IDLE);
                return finishRun(lock);
            }
            if (handleSystemMessage(envelope.from(), envelope.message)) {
                enterState(RECEIVE);
                setSender(envelope);
                m_message = std::move(envelope.message);
                m_actor->receive(m_message);
                clearSender();
                m_message.reset();
            }
            return false;
        }
        case POISONPILL: {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_receiveTimeout = -1;
                m_receiveDeadlineUs.store(0, std::memory_order_relaxed);
            }
            ActorRef self = m_selfWeak.lock();
            for (const ActorRef& child : m_children) child->tell(self, Actor::POISON_PILL);
            enterState(CHILDWAIT);
            return false;
        }
        case CHILDWAIT: {
            if (m_children.empty()) {
                enterState(POSTSTOP);
                m_actor->postStop();
                return false;
            }
            Taken envelope;
            std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
            if (!nextEnvelope(envelope, lock)) return finishRun(lock);
            // After the stop began the actor sees no message.
            handleSystemMessage(envelope.from(), envelope.message);
            return false;
        }
        case POSTSTOP: {
            if (m_actor) {
                Actor* actor = m_actor;
                m_actor = nullptr;
                delete actor;
            }
            ActorRef self = m_selfWeak.lock();
            if (m_parent) m_parent->tell(self, Actor::TERMINATED);
            for (const WeakActorRef& watcher : m_watchers) {
                if (ActorRef ref = watcher.lock()) ref->tell(self, Actor::TERMINATED);
            }
            m_watchers.clear();
            {
                std::lock_guard<std::mutex> guard(m_lock);
                enterState(DEAD);
                if (m_waiters > 0) m_condition.notify_all();
            }
            m_watching.clear();
            m_parent.reset();
            ActorRef released;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                released = std::move(m_self);
            }
            return false;
        }
        case DEAD: {
            for (;;) {
                Taken envelope;
                std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
                if (!nextEnvelope(envelope, lock)) return finishRun(lock);
                const ActorRef& from = envelope.from();
                if (envelope.message == Actor::WATCH && from) {
                    if (ActorRef self = m_selfWeak.lock()) from->tell(self, Actor::TERMINATED);
                } else if (isAttach(envelope.message)) {
                    addChild(envelope.message->actors.at(0));
                }
            }
        }
    }
    return true;
}

bool ActorCell::handleSystemMessage(const ActorRef& sender, const MessagePtr& message) {
    if (!message) systemAssert("message", __FILE_NAME__, __LINE__);
    if (logLevel() >= 8) {
        log(8, "<- " + nameOf(sender) + " " + std::to_string(message->id) + " " +
                   shortDebugString(message->protocol, 80));
    }
    if (message->id != Message::kSystemId) return true;
    SYSTEM_ASSERT(message->v1().internal().has_actor());
    switch (message->v1().internal().actor().op()) {
        case ActorSystemProtobuf_Op_TERMINATED:
            if (m_children.erase(sender)) m_childCount.store(m_children.size(), std::memory_order_relaxed);
            return m_watching.erase(sender) > 0;
        case ActorSystemProtobuf_Op_POISON_PILL: {
            State state = this->state();
            if (state == CREATE || state == PRESTART || state == IDLE || state == RECEIVE) enterState(POISONPILL);
            return false;
        }
        case ActorSystemProtobuf_Op_ATTACH_ACTOR:
            addChild(message->actors.at(0));
            return false;
        case ActorSystemProtobuf_Op_WATCH:
            for (auto it = m_watchers.begin(); it != m_watchers.end();) {
                it = it->expired() ? m_watchers.erase(it) : std::next(it);
            }
            if (sender && sender != m_parent) m_watchers.insert(sender);
            return false;
        case ActorSystemProtobuf_Op_UNWATCH:
            m_watchers.erase(sender);
            return false;
        default:
            return true;
    }
}

// ---------------------------------------------------------------- table

size_t ActorCell::cellCount() { return LiveCells::count(); }

bool ActorCell::waitForCellCount(size_t count, std::chrono::milliseconds timeout) {
    return LiveCells::waitForCount(count, timeout);
}

void ActorCell::dumpActorTable(int level, bool all, AbstractLogger& logger) {
    dumpDispatchers(level, logger, true);
    LiveCells::View live;
    logger.log(level, std::to_string(live.cells().size()) + " extant actors; " + std::to_string(Message::liveCount()) +
                          " extant messages" + (all ? "" : " (showing only non-idle actors)"));
    std::ostringstream header;
    header << std::setw(30) << "actor" << std::setw(30) << "parent" << std::setw(35) << "state" << std::setw(6)
           << "queue" << std::setw(6) << "kids";
    logger.log(level, header.str());
    for (ActorCell* cell : live.cells()) {
        State state = cell->state();
        if (!all && state == IDLE) continue;
        ActorCell* sender = cell->m_senderShown.load(std::memory_order_relaxed);
        std::string stateText = sender ? "RCV[" + shownName(live, sender) + "]" : stateName(state);
        std::ostringstream row;
        row << std::setw(30) << nameOf(cell) << std::setw(30)
            << shownName(live, cell->m_parentShown.load(std::memory_order_relaxed)) << std::setw(35) << stateText
            << std::setw(6) << cell->queuedForTable() << std::setw(6)
            << cell->m_childCount.load(std::memory_order_relaxed);
        logger.log(level, row.str());
    }
}
