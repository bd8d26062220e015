#include "agentlib/proxy/TcpService.h"

#include <string>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/SessionMessages.h"

Props TcpService::props() {
    return Props([]() -> Actor* { return new TcpService(); });
}

void TcpService::preStart() { tell(parent(), makeAddEndpointMessage(kEndpointId), self()); }

void TcpService::receive(int, const TcpProxyControl& control) {
    // The sender is the agent actor: the session reports to it and registers
    // its id with it.
    ActorRef agent = sender();
    ActorRef session;
    switch (control.msg_case()) {
        case TcpProxyControl::kCreateConnectSession: {
            const TcpCreateConnectSession& create = control.create_connect_session();
            std::string name = "TcpConnectSession" + std::to_string(create.create_for());
            Props props = create.use_tls()
                              ? ActorProps::tcpSecureConnectSession(agent, create.create_for(),
                                                                    create.no_cert_validation())
                              : ActorProps::tcpConnectSession(agent, create.create_for());
            session = actorOf(props, name);
            break;
        }
        case TcpProxyControl::kCreateBoundSession: {
            const TcpCreateBoundSession& create = control.create_bound_session();
            int port = static_cast<int>(create.bind().local_address().port());
            std::string name =
                "TcpBound" + std::to_string(port) + "Session" + std::to_string(create.create_for());
            session = actorOf(ActorProps::tcpBoundSession(agent, create.create_for()), name);
            break;
        }
        default:
            unhandled();
            return;
    }
    forward(session);
}
