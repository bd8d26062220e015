#include "agentlib/cloud/Association.h"

#include <algorithm>
#include <iterator>
#include <utility>

std::string Association::toString() const {
    uint64_t unack = 0;
    uint64_t maxUnack = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unack = m_unackBytes;
        maxUnack = m_maxUnackBytes;
    }
    return "Association(id=" + std::to_string(m_id.load()) + ",curr=" + std::to_string(m_currSequence.load()) +
           ",recdPremise=" + std::to_string(m_receivedPremiseToCloud.load()) +
           ",recdCloud=" + std::to_string(m_receivedCloudToPremise.load()) + ",lag=" + std::to_string(lag()) +
           ",unackBytes=" + std::to_string(unack) + ",maxUnackBytes=" + std::to_string(maxUnack) + ")";
}

void Association::newAssociation(int64_t id) {
    m_currSequence.store(0);
    m_receivedPremiseToCloud.store(-1);
    m_receivedCloudToPremise.store(-1);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxUnackBytes = 0;
    m_limitLogged = false;
    m_id.store(id);
}

uint64_t Association::append(SentBatch batch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A running total: summing every kept frame per batch costs O(n) each
    // time, O(n²) while the cloud stops confirming.
    m_unackBytes += batch.frame.size();
    m_unackTotal.store(m_unackBytes);
    m_maxUnackBytes = std::max(m_maxUnackBytes, m_unackBytes);
    m_sentBatches.push_back(std::move(batch));
    return m_unackBytes;
}

void Association::purge(int64_t upTo, const std::function<void(SentBatch&)>& dropped) {
    std::deque<SentBatch> removed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_sentBatches.empty() && m_sentBatches.front().sequence <= upTo) {
            m_unackBytes -= m_sentBatches.front().frame.size();
            m_unackTotal.store(m_unackBytes);
            removed.push_back(std::move(m_sentBatches.front()));
            m_sentBatches.pop_front();
        }
    }
    for (SentBatch& batch : removed) dropped(batch);
}

void Association::forEachBatch(const std::function<void(SentBatch&)>& write) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (SentBatch& batch : m_sentBatches) write(batch);
}

void Association::forBatch(int64_t sequence, const std::function<void(SentBatch&)>& write) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto batch = m_sentBatches.rbegin(); batch != m_sentBatches.rend(); ++batch) {
        if (batch->sequence == sequence) {
            write(*batch);
            return;
        }
    }
}

void Association::forBatchesFrom(int64_t from, const std::function<bool(SentBatch&)>& write) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the newest run of rising numbers: frames of an association that
    // the cloud replaced stay before it until they are dropped, and may
    // carry the same numbers.
    auto start = m_sentBatches.end();
    while (start != m_sentBatches.begin()) {
        auto before = std::prev(start);
        if (before->sequence < from) break;
        if (start != m_sentBatches.end() && before->sequence >= start->sequence) break;
        start = before;
    }
    for (auto batch = start; batch != m_sentBatches.end(); ++batch) {
        if (!write(*batch)) return;
    }
}

uint64_t Association::unackBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unackBytes;
}

uint64_t Association::maxUnackBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxUnackBytes;
}

size_t Association::batchCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sentBatches.size();
}

bool Association::takeLimitWarning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !std::exchange(m_limitLogged, true);
}

bool Association::full() const {
    const uint64_t bound = m_waitBound.load();
    return bound != 0 && waitingBytes() >= bound;
}

void Association::deferAcks(std::vector<ActorRef>& targets) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (ActorRef& target : targets) {
        if (target) m_deferredAcks.push_back(std::move(target));
    }
    targets.clear();
}

std::vector<ActorRef> Association::takeDeferredAcks(bool always) {
    if (!always && full()) return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_deferredAcks, {});
}

size_t Association::deferredAckCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deferredAcks.size();
}
