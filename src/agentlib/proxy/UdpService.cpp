#include "agentlib/proxy/UdpService.h"

#include <string>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/UdpFailSession.h"
#include "agentlib/net/UdpTimeoutCount.h"

Props UdpService::props(std::shared_ptr<DomainInfo const> domain, std::shared_ptr<ActorCell> udpManager) {
    return Props([domain, udpManager]() -> Actor* { return new UdpService(domain, udpManager); });
}

void UdpService::preStart() {
    tell(parent(), makeAddEndpointMessage(kEndpointId), self());
    scheduleTimeoutLogging();
}

void UdpService::scheduleTimeoutLogging() {
    tellAfter(self(), NamedTimers::doTimeoutLogging(), getConfigInt("UdpService.timeout-log-interval"), self());
}

void UdpService::receiveSingleton(std::shared_ptr<Message const> const& message) {
    ACTOR_ASSERT(message == NamedTimers::doTimeoutLogging());
    int timeouts = takeUdpReceiveTimeouts();
    if (timeouts > 0 && logLevel() >= 4) log(4, std::to_string(timeouts) + " udp bound session timeouts");
    scheduleTimeoutLogging();
}

void UdpService::receive(int, const UdpProxyControl& control) {
    switch (control.msg_case()) {
        case UdpProxyControl::kCreateBoundSession:
            createBoundSession(control.create_bound_session());
            break;
        case UdpProxyControl::kCreateSendingSession: {
            int32_t id = control.create_sending_session().create_for();
            forward(actorOf(ActorProps::udpSendingSession(parent(), id), "UdpSendingSession" + std::to_string(id)));
            break;
        }
        default:
            unhandled();
            break;
    }
}

void UdpService::createBoundSession(const UdpCreateBoundSession& create) {
    int32_t id = create.create_for();
    int port = static_cast<int>(create.bind().local_address().port());
    std::string suffix = std::to_string(port) + "Session" + std::to_string(id);
    int32_t limit = getConfigInt("UdpService.max-bound-sessions");
    if (limit < 1 || m_boundSessions < limit) {
        ++m_boundSessions;
        ActorRef session = actorOf(
            ActorProps::udpBoundSession(parent(), sender(), id, port, m_domain, m_udpManager), "UdpBound" + suffix);
        watch(session);
        forward(session);
        return;
    }
    forward(actorOf(UdpFailSession::props(sender(), id), "UdpFailedBind" + suffix));
}

void UdpService::terminated() {
    // Only bound sessions are watched.
    --m_boundSessions;
    if (logLevel() >= 7) log(7, "terminated " + nameOf(sender()) + " " + std::to_string(m_boundSessions));
}
