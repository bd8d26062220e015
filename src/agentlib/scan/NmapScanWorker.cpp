#include "agentlib/scan/NmapScanWorker.h"

#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/scan/ScanRange.h"

Props NmapScanWorker::props(std::shared_ptr<ActorCell> pacer, std::shared_ptr<ActorCell> subnetMap,
                            std::shared_ptr<ActorCell> agent) {
    return Props([pacer, subnetMap, agent]() -> Actor* { return new NmapScanWorker(pacer, subnetMap, agent); });
}

NmapScanWorker::NmapScanWorker(ActorRef pacer, ActorRef subnetMap, ActorRef agent)
    : m_pacer(std::move(pacer)),
      m_result(newMessage(Message::kInternalId)),
      m_scanDebug(getConfigInt("ScanService.scan-debug") > 0),
      m_subnetMap(std::move(subnetMap)),
      m_agent(std::move(agent)) {}

void NmapScanWorker::receive(int id, const NmapMsg& message) {
    switch (message.msg_case()) {
        case NmapMsg::kScan:
            if (m_scanDebug) log(6, shortDebugString(message, 0));
            startScan(id, message.scan());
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

void NmapScanWorker::startScan(int id, const NmapScan& scan) {
    ACTOR_ASSERT(scan.typ() == SCAN_DISCOVERY);
    m_requestId = id;
    m_replyTo = sender();
    if (scan.subnet().addr().size() > 4) {
        log(4, "IPv6 ping not yet supported");
        m_result = makeNmapScanFailed(id, scan.subnet(), scan.interface());
        return;
    }
    if (scan.subnet().mask() <= 16) {
        log(4, "Big scan: " + debugString(currentMessage()->v1().nmap()));
    }
    m_result = newMessage(id);
    NmapResult* result = m_result->protocol.mutable_v1()->mutable_nmap()->mutable_result();
    result->mutable_hosts();
    *result->mutable_subnet() = scan.subnet();
    if (scan.has_interface()) result->set_interface(scan.interface());
    m_tries = getConfigInt("ScanService.default-scan-tries");
    tellSubnetMap(id, scan);
    if (!collectHosts(id, scan)) {
        m_tries = 0;
        return;
    }
    sweep();
}

bool NmapScanWorker::collectHosts(int id, const NmapScan& scan) {
    try {
        ScanRange range(scan);
        // Every host is held and pinged per sweep: a block the cloud may ask
        // for (down to /1) would exhaust memory long before it answered.
        int64_t limit = getConfigIntOr("ScanService.max-scan-hosts", 1 << 20);
        if (range.blockSize() > static_cast<uint64_t>(limit)) {
            log(4, "scan refused: " + std::to_string(range.blockSize()) + " addresses, more than the " +
                       std::to_string(limit) + " of ScanService.max-scan-hosts: " + shortDebugString(scan, 0));
            m_result = makeNmapScanFailed(id, scan.subnet(), scan.interface());
            return false;
        }
        for (uint32_t host : range) {
            InetAddr address;
            address.set_addr(ipv4Bytes(host));
            m_hosts.insert(m_hosts.end(), std::move(address));
        }
        return true;
    } catch (const ScanRange::Exception& e) {
        log(4, e.what());
        m_result = makeNmapScanFailed(id, scan.subnet(), scan.interface());
        return false;
    }
}

void NmapScanWorker::tellSubnetMap(int id, const NmapScan& scan) {
    auto message = newMessage(id);
    InetAddr* subnet = message->protocol.mutable_v1()->mutable_nmap()->mutable_scan()->mutable_subnet();
    *subnet = scan.subnet();
    subnet->set_mask(scan.original_mask_size());
    message->actors.push_back(m_agent);
    tell(m_subnetMap, std::move(message), self());
}

void NmapScanWorker::sweep() {
    int32_t timeout = getConfigInt("ScanService.default-scan-timeout");
    int32_t types = getConfigInt("ScanService.discovery-type-mask");
    for (const InetAddr& host : m_hosts) {
        auto message = newMessage(m_requestId);
        NmapPing* ping = message->protocol.mutable_v1()->mutable_nmap()->mutable_ping();
        *ping->mutable_address() = host;
        ping->set_timeout(timeout);
        ping->set_ping_types(types);
        tell(m_pacer, std::move(message), self());
        ++m_outstanding;
    }
}

void NmapScanWorker::onPingResult(const NmapPingResult& result) {
    --m_outstanding;
    if (result.status() != NmapPingResult::ONLINE) return;
    // A host already found (an answer to an earlier request of the same
    // address) is listed once.
    if (m_hosts.erase(result.address()) == 0) return;
    Host* host = m_result->protocol.mutable_v1()->mutable_nmap()->mutable_result()->mutable_hosts()->add_hosts();
    *host->mutable_address() = result.address();
}

void NmapScanWorker::completionCheck() {
    if (m_outstanding != 0 || !m_replyTo) return;
    if (!m_hosts.empty()) {
        --m_tries;
        if (m_tries > 0) {
            sweep();
            return;
        }
    }
    if (m_scanDebug) log(6, shortDebugString(m_result->v1().nmap(), 0));
    tell(m_replyTo, std::move(m_result), self());
    m_replyTo.reset();
    tell(self(), POISON_PILL, self());
}
