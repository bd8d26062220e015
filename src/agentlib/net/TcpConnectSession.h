#pragma once
// The plain-TCP connect session.

#include "agentlib/net/TcpConnectSessionBase.h"

template <class S>
class TcpConnectSession : public TcpConnectSessionBase<S> {
public:
    // handler: the agent actor; id: the session id the cloud chose.
    static Props props(ActorRef handler, int id);

    TcpConnectSession(ActorRef handler, int32_t id) : TcpConnectSessionBase<S>(std::move(handler), id) {}

    std::shared_ptr<S> createSocket() override;
};

extern template class TcpConnectSession<Poco::Net::StreamSocket>;
