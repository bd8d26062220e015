#include "agentlib/scan/NmapSession.h"

#include <string>

#include "agent/v1/agent.pb.h"
#include "agentlib/actor/Future.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/runtime_services/MessageBuilders.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/scan/PortProbes.h"
#include "agentlib/scan/SmbDiscoveryProbe.h"

namespace {

constexpr int32_t kSingleHostMask = 32;

}  // namespace

Props NmapSession::props(std::shared_ptr<ActorCell> agent, int id, std::shared_ptr<ActorCell> pingPacer,
                         std::shared_ptr<ActorCell> platformScanner, std::shared_ptr<ActorCell> scanPacer,
                         std::shared_ptr<ActorCell> subnetMap) {
    return Props([agent, id, pingPacer, platformScanner, scanPacer, subnetMap]() -> Actor* {
        return new NmapSession(agent, id, pingPacer, platformScanner, scanPacer, subnetMap);
    });
}

NmapSession::NmapSession(ActorRef agent, int id, ActorRef pingPacer, ActorRef platformScanner, ActorRef scanPacer,
                         ActorRef subnetMap)
    : m_agent(std::move(agent)),
      m_id(id),
      m_pingPacer(std::move(pingPacer)),
      m_platformScanner(std::move(platformScanner)),
      m_scanPacer(std::move(scanPacer)),
      m_subnetMap(std::move(subnetMap)) {}

void NmapSession::preStart() {
    // Both go to the agent's mailbox in this order, so the registration is
    // there before `connected` is checked against it.
    tell(m_agent, makeAddEndpointMessage(m_id), self());
    auto connected = newMessage(m_id);
    connected->protocol.mutable_v1()->mutable_nmap()->mutable_connected();
    tell(m_agent, std::move(connected), self());
}

void NmapSession::receive(int, const NmapMsg& message) {
    switch (message.msg_case()) {
        case NmapMsg::kScan:
            scan(message.scan());
            break;
        case NmapMsg::kPortOpen:
            PortProbes::portOpen(m_id, message.port_open())->pipeTo(self());
            break;
        case NmapMsg::kPortScan:
            PortProbes::portMany(m_id, message.port_scan(), NmapPortScanResult(), 0)->pipeTo(self());
            break;
        case NmapMsg::kPing:
            tell(m_pingPacer, currentMessage(), self());
            break;
        case NmapMsg::kPingMultiple: {
            ActorRef worker = actorOf(ActorProps::nmapMultiPingWorker(m_pingPacer),
                                      "NmapPingMultiple" + std::to_string(m_id));
            watch(worker);
            forward(worker);
            break;
        }
        case NmapMsg::kPingResult:
        case NmapMsg::kPortResult:
        case NmapMsg::kPortScanResult:
            forwardAnswer(false);
            break;
        case NmapMsg::kScanFailed:
        case NmapMsg::kResult:
        case NmapMsg::kPingResults:
            forwardAnswer(true);
            break;
        default:
            unhandled();
            break;
    }
}

void NmapSession::scan(const NmapScan& request) {
    if (request.typ() == SCAN_DISCOVERY) {
        ActorRef worker = actorOf(ActorProps::nmapScanWorker(m_scanPacer, m_subnetMap, m_agent),
                                  "NmapScanWorker" + std::to_string(m_id));
        watch(worker);
        tell(worker, currentMessage(), self());
        return;
    }
    if (request.typ() != SCAN_WINDOWS_ID) {
        unhandled();
        return;
    }
    if (request.subnet().mask() == kSingleHostMask) {
        smbDiscovery(m_id, request.subnet())->pipeTo(self());
        return;
    }
    // No SMB traffic for a range.
    tell(sender(), makeNmapScanFailed(m_id, request.subnet(), request.interface()), self());
}

void NmapSession::forwardAnswer(bool fromWorker) {
    // A worker's answer comes before its end: unwatched first, its end is no
    // reason for this session to stop.
    if (fromWorker && sender()) unwatch(sender());
    tell(m_agent, currentMessage(), self());
}
