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

    uint64_t unackBytes() const;
    uint64_t maxUnackBytes() const;
    size_t batchCount() const;
    int64_t lag() const { return m_currSequence.load() - m_receivedPremiseToCloud.load(); }

    // The limit warning is logged once per association: true the first time.
    bool takeLimitWarning();

private:
    // The old WebSocket actor may still be stopping (its pending messages
    // become a batch) while the next one starts: the batches have a lock.
    mutable std::mutex m_mutex;
    std::deque<SentBatch> m_sentBatches;
    uint64_t m_unackBytes = 0;
    uint64_t m_maxUnackBytes = 0;
    bool m_limitLogged = false;
};
