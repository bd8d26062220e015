#include "agentlib/scan/PingService.h"

#include <string>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/SessionMessages.h"

Props PingService::props(std::shared_ptr<ActorCell> nmapService) {
    return Props([nmapService]() -> Actor* { return new PingService(nmapService); });
}

PingService::PingService(ActorRef nmapService) : m_nmapService(std::move(nmapService)) {}

void PingService::preStart() { tell(parent(), makeAddEndpointMessage(kEndpointId), self()); }

void PingService::receive(int, const GateMsg& message) {
    if (message.msg_case() != GateMsg::kCreateSession) {
        unhandled();
        return;
    }
    ActorRef worker = actorOf(ActorProps::pingWorker(sender(), m_nmapService),
                              "PingWorker" + std::to_string(message.create_session()));
    forward(worker);
}
