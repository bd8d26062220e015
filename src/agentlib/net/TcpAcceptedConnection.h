#pragma once
// One connection accepted by a TCP bound session. It registers its own id
// with the agent (so that the cloud's commands can reach it), announces
// itself with a connection surrogate and then is the connection actor for
// the accepted socket.

#include "agentlib/net/TcpConnectionBase.h"
#include "agentlib/runtime_services/NamedTick.h"

template <class S>
class TcpAcceptedConnection : public TcpConnectionBase<S> {
public:
    static Props props(ActorRef handler, int id, std::shared_ptr<S> socket);

    TcpAcceptedConnection(ActorRef handler, int32_t id, std::shared_ptr<S> socket)
        : TcpConnectionBase<S>(std::move(handler), id) {
        this->m_socket = std::move(socket);
    }

    // Told to the bound session that accepted the connection once its
    // handler registered; recognised by identity.
    static constinit inline const NamedTick Registered{"AcceptedRegistered"};

    void preStart() override;

protected:
    void registered() override;
};

extern template class TcpAcceptedConnection<Poco::Net::StreamSocket>;
