#include "agentlib/scan/NmapScanManager.h"

#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/runtime_services/NamedTimers.h"

Props NmapScanManager::props(std::shared_ptr<ActorCell> target) {
    return Props([target]() -> Actor* { return new NmapScanManager(target); });
}

void NmapScanManager::preStart() {
    m_tokens = getConfigInt("ScanService.scan-packets-per-period");
    m_refreshQueued = false;
    m_queue.clear();
}

void NmapScanManager::receive(int, const NmapMsg& message) {
    if (message.msg_case() != NmapMsg::kPing) {
        unhandled();
        return;
    }
    m_queue.push_back(Waiting{sender(), currentMessage()});
    dispatch();
}

void NmapScanManager::dispatch() {
    while (m_tokens > 0 && !m_queue.empty()) {
        Waiting& front = m_queue.front();
        tell(m_target, std::move(front.message), front.sender);
        m_queue.pop_front();
        --m_tokens;
    }
    if (!m_queue.empty() && !m_refreshQueued) {
        const MessagePtr& refreshScanTokens = NamedTimers::refreshScanTokens();
        tellAfter(self(), refreshScanTokens, getConfigInt("ScanService.scan-rate-period"), self());
        m_refreshQueued = true;
    }
}

void NmapScanManager::receiveSingleton(std::shared_ptr<Message const> const& message) {
    const MessagePtr& RefreshScanTokens = NamedTimers::refreshScanTokens();
    ACTOR_ASSERT(message == RefreshScanTokens);
    ACTOR_ASSERT(m_refreshQueued);
    m_tokens = getConfigInt("ScanService.scan-packets-per-period");
    m_refreshQueued = false;
    dispatch();
}
