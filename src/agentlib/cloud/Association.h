#pragma once
// The sequence state of one cloud association: the number of the next frame
// to the cloud, what each side has confirmed, and the frames sent but not yet
// confirmed, kept for a replay after a reconnection. The agent actor, its
// WebSocket actor and the receiver share one record.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agentlib/actor/ActorRef.h"
#include "agentlib/actor/Message.h"
#include "agentlib/runtime_services/NamedTick.h"

// One frame to the cloud, as written to the socket.
struct SentBatch {
    int64_t sequence = 0;
    std::string frame;
    // Producers waiting for the frame to leave; emptied by its first write.
    std::vector<ActorRef> ackTargets;
};

class Association {
public:
    std::atomic<int64_t> m_currSequence{0};
    std::atomic<int64_t> m_receivedPremiseToCloud{-1};
    std::atomic<int64_t> m_receivedCloudToPremise{-1};
    std::atomic<int64_t> m_id{0};

    // "Association(id=…,curr=…,recdPremise=…,recdCloud=…,lag=…,unackBytes=…,maxUnackBytes=…)".
    std::string toString() const;

    // A new association with `id`: the numbers start again; the kept frames
    // stay until the WebSocket actor drops them.
    void newAssociation(int64_t id);

    // The number for the next frame (fetch-and-add).
    int64_t nextSequence() { return m_currSequence.fetch_add(1); }

    // Keeps the batch at the end; returns the unconfirmed bytes after it.
    uint64_t append(SentBatch batch);

    // Removes batches from the front while their sequence is at most `upTo`,
    // calling `dropped` for each (outside the lock) before it goes.
    void purge(int64_t upTo, const std::function<void(SentBatch&)>& dropped);

    // Runs `write` for each kept batch, oldest first, with the record locked:
    // a replay is not interleaved with a purge from another actor.
    void forEachBatch(const std::function<void(SentBatch&)>& write);

    // Runs `write` for the kept batch numbered `sequence`, if there is one,
    // with the record locked. Searches from the newest: a just-appended batch
    // is found at once, however many wait for confirmation before it.
    void forBatch(int64_t sequence, const std::function<void(SentBatch&)>& write);

    // Runs `write` for the kept batches numbered `from` or later among the
    // newest run of rising numbers, oldest first, with the record locked,
    // while it returns true.
    void forBatchesFrom(int64_t from, const std::function<bool(SentBatch&)>& write);

    uint64_t unackBytes() const;
    uint64_t maxUnackBytes() const;
    size_t batchCount() const;
    int64_t lag() const { return m_currSequence.load() - m_receivedPremiseToCloud.load(); }

    // The limit warning is logged once per association: true the first time.
    bool takeLimitWarning();

    // Flow towards the cloud. Everything that waits for the cloud counts
    // against one byte bound: replies the agent holds while the link is
    // down or negotiating, and frames kept until the cloud confirms them.
    // Above the bound producers get no acknowledgement (their windows
    // close and they stop reading their devices), and the agent stops
    // handing the cloud's requests to sessions that have no window.

    // The bound in bytes; 0 until a WebSocket actor read it (no flow control).
    void setWaitBound(uint64_t bytes) { m_waitBound.store(bytes); }
    uint64_t waitBound() const { return m_waitBound.load(); }
    // Bytes of replies the agent holds for the cloud.
    void setHeldBytes(uint64_t bytes) { m_heldBytes.store(bytes); }
    uint64_t heldBytes() const { return m_heldBytes.load(); }
    // Held replies plus unconfirmed frames.
    uint64_t waitingBytes() const { return m_heldBytes.load() + m_unackTotal.load(); }
    // True while a bound is set and what waits reaches it.
    bool full() const;

    // Acknowledgements of written frames kept back while the link is full,
    // for the producers to wait on.
    void deferAcks(std::vector<ActorRef>& targets);
    // The kept-back acknowledgements, once the link is below its bound
    // (`always`: whatever waits, e.g. when the frames were given up).
    std::vector<ActorRef> takeDeferredAcks(bool always = false);
    size_t deferredAckCount() const;

    // The agent marks that it holds cloud requests back until the link has
    // room; whoever next frees room takes the mark (true once) and tells it.
    // Told to the agent when the mark was taken: the link has room again.
    static constinit inline const NamedTick LinkHasRoom{"LinkHasRoom"};
    void markWaitingForRoom() { m_waitingForRoom.store(true); }
    bool takeWaitingForRoom() { return m_waitingForRoom.exchange(false); }

private:
    // The old WebSocket actor may still be stopping (its pending messages
    // become a batch) while the next one starts: the batches have a lock.
    mutable std::mutex m_mutex;
    std::deque<SentBatch> m_sentBatches;
    uint64_t m_unackBytes = 0;
    // m_unackBytes for readers that take no lock (the agent, per message).
    std::atomic<uint64_t> m_unackTotal{0};
    std::atomic<uint64_t> m_waitBound{0};
    std::atomic<uint64_t> m_heldBytes{0};
    std::atomic<bool> m_waitingForRoom{false};
    std::vector<ActorRef> m_deferredAcks;
    uint64_t m_maxUnackBytes = 0;
    bool m_limitLogged = false;
};
