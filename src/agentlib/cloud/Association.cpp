#include "agentlib/cloud/Association.h"

#include <algorithm>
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
