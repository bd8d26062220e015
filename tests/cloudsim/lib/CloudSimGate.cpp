// The test cloud's gate script and the records a test sends on the cloud link.

#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/CloudLinkHeaders.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateSide.h"

namespace cloudsim {

void CloudSim::setGate(const GateScript& gate) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->script.gate = gate;
}

bool CloudSim::sendRecords(std::size_t index, const std::vector<MessagePtr>& records) {
    return sendBlocks(index, {encodeCloudRecords(records)});
}

bool CloudSim::sendOpening(std::size_t index, GateOpening opening) {
    int64_t association = 0;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (index >= m_state->records.size()) return false;
        association = associationIdOf(m_state->records[index].header("Kesto-Association"));
    }
    return sendBlocks(index, openingBlocks(*m_state, index, opening, association));
}

namespace {

// Under the state's lock.
long newestLiveCloudLink(const CloudSimState& state, const std::string& parentDomain) {
    for (auto it = state.live.rbegin(); it != state.live.rend(); ++it) {
        const ConnectionRecord& record = state.records[it->first];
        if (record.upgraded && !record.closed && isCloudLinkPath(record.path) &&
            record.header("Kesto-Agent-Shared-Parent-Domain") == parentDomain) {
            return static_cast<long>(it->first);
        }
    }
    return -1;
}

} // namespace

long CloudSim::liveCloudLink(const std::string& parentDomain) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return newestLiveCloudLink(*m_state, parentDomain);
}

long CloudSim::waitForLiveCloudLink(const std::string& parentDomain, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    long index = -1;
    // A session registers as live under the lock and then wakes the waiters.
    m_state->changed.wait_for(lock, limit, [&] { return (index = newestLiveCloudLink(*m_state, parentDomain)) >= 0; });
    return index;
}

} // namespace cloudsim
