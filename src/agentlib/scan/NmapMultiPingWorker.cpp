#include "agentlib/scan/NmapMultiPingWorker.h"

#include <Poco/Timestamp.h>

#include <sstream>

#include "agentlib/core/Config.h"
#include "agentlib/core/LogChannels.h"

Props NmapMultiPingWorker::props(std::shared_ptr<ActorCell> pinger) {
    return Props([pinger]() -> Actor* { return new NmapMultiPingWorker(pinger); });
}

NmapMultiPingWorker::NmapMultiPingWorker(ActorRef pinger)
    : m_pinger(std::move(pinger)), m_result(newMessage(Message::kInternalId)), m_started(Poco::Timestamp().epochMicroseconds()) {}

void NmapMultiPingWorker::receive(int id, const NmapMsg& message) {
    switch (message.msg_case()) {
        case NmapMsg::kPingMultiple:
            start(id, message.ping_multiple());
            break;
        case NmapMsg::kPingResult:
            onPingResult(message.ping_result());
            break;
        default:
            unhandled();
            break;
    }
    completionCheck();
}

void NmapMultiPingWorker::start(int id, const NmapPingMultiple& request) {
    m_requested = true;
    m_result->id = id;
    m_result->protocol.mutable_v1()->mutable_nmap()->mutable_ping_results();
    m_tries = request.has_retries() ? request.retries() : getConfigInt("ScanService.default-ping-tries");
    m_timeout = request.has_timeout() ? request.timeout() : 0;
    for (const InetAddr& address : request.address()) m_addresses.insert(address);
    sweep();
}

void NmapMultiPingWorker::sweep() {
    int32_t types = getConfigInt("ScanService.ping-type-mask");
    for (const InetAddr& address : m_addresses) {
        auto message = newMessage(m_result->id);
        NmapPing* ping = message->protocol.mutable_v1()->mutable_nmap()->mutable_ping();
        *ping->mutable_address() = address;
        if (m_timeout > 0) ping->set_timeout(m_timeout);
        ping->set_ping_types(types);
        tell(m_pinger, std::move(message), self());
        ++m_outstanding;
    }
}

void NmapMultiPingWorker::onPingResult(const NmapPingResult& result) {
    --m_outstanding;
    // With one sweep or fewer asked for, the only sweep is the last: an
    // OFFLINE answer settles the address rather than dropping it.
    bool lastSweep = m_tries <= 1;
    if (result.status() == NmapPingResult::OFFLINE && !lastSweep) return;
    if (m_addresses.erase(result.address()) == 0) return;
    *m_result->protocol.mutable_v1()->mutable_nmap()->mutable_ping_results()->add_results() = result;
}

void NmapMultiPingWorker::completionCheck() {
    if (m_outstanding != 0 || !m_requested) return;
    if (!m_addresses.empty()) {
        --m_tries;
        if (m_tries > 0) {
            sweep();
            return;
        }
    }
    std::ostringstream line;
    line << (Poco::Timestamp().epochMicroseconds() - m_started) / 1000 << " ms ";
    for (const NmapPingResult& result : m_result->v1().nmap().ping_results().results()) printAddressState(line, result);
    logHealthCheck(line.str());
    m_requested = false;
    tell(parent(), std::move(m_result), self());
    tell(self(), POISON_PILL, self());
}
