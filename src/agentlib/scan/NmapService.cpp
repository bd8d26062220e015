#include "agentlib/scan/NmapService.h"

#include <string>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/SessionMessages.h"

Props NmapService::props(std::shared_ptr<ActorCell> icmpWorker, std::shared_ptr<ActorCell> platformScanner,
                         std::shared_ptr<ActorCell> subnetMap) {
    return Props([icmpWorker, platformScanner, subnetMap]() -> Actor* {
        return new NmapService(icmpWorker, platformScanner, subnetMap);
    });
}

NmapService::NmapService(ActorRef icmpWorker, ActorRef platformScanner, ActorRef subnetMap)
    : m_icmpWorker(std::move(icmpWorker)),
      m_platformScanner(std::move(platformScanner)),
      m_subnetMap(std::move(subnetMap)) {}

void NmapService::preStart() {
    tell(parent(), makeAddEndpointMessage(kEndpointId), self());
    // Their end is this service's end, which the agent takes as fatal.
    m_scanPacer = watch(actorOf(ActorProps::nmapScanManager(m_icmpWorker), "NmapScanManager"));
    m_pingPacer = watch(actorOf(ActorProps::nmapScanManager(m_icmpWorker), "NmapPingManager"));
}

void NmapService::receive(int, const GateMsg& message) {
    if (message.msg_case() != GateMsg::kCreateSession) {
        unhandled();
        return;
    }
    int32_t id = message.create_session();
    // The session is the agent's to watch once it registers, not this service's.
    actorOf(ActorProps::nmapSession(sender(), id, m_pingPacer, m_platformScanner, m_scanPacer, m_subnetMap),
            "NmapSession" + std::to_string(id));
}
