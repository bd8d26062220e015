#include "agentlib/net/TcpConnectSession.h"

template <class S>
Props TcpConnectSession<S>::props(ActorRef handler, int id) {
    return Props([handler, id]() -> Actor* { return new TcpConnectSession<S>(handler, id); });
}

template <class S>
std::shared_ptr<S> TcpConnectSession<S>::createSocket() {
    return std::make_shared<S>();
}

template class TcpConnectSession<Poco::Net::StreamSocket>;
