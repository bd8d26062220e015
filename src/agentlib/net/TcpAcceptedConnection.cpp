#include "agentlib/net/TcpAcceptedConnection.h"

#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SessionMessages.h"

template <class S>
Props TcpAcceptedConnection<S>::props(ActorRef handler, int id, std::shared_ptr<S> socket) {
    return Props([handler, id, socket]() -> Actor* { return new TcpAcceptedConnection<S>(handler, id, socket); });
}

template <class S>
void TcpAcceptedConnection<S>::preStart() {
    this->m_remote = this->m_socket->peerAddress();
    Actor::tell(this->m_handler, makeAddEndpointMessage(this->m_id), Actor::self());
    auto message = newMessage(this->m_id);
    TcpCreateConnectionSurrogate* surrogate =
        message->protocol.mutable_v1()->mutable_tcp_proxy_control()->mutable_create_connection_surrogate();
    surrogate->set_create_for(this->m_id);
    *surrogate->mutable_connected()->mutable_local_address() = fromSocketAddress(this->m_socket->address());
    *surrogate->mutable_connected()->mutable_remote_address() = fromSocketAddress(this->m_remote);
    Actor::tell(this->m_handler, message, Actor::self());
    this->startRegisterTimeout();
}

template <class S>
void TcpAcceptedConnection<S>::registered() {
    Actor::tell(Actor::parent(), Registered(), Actor::self());
}

template class TcpAcceptedConnection<Poco::Net::StreamSocket>;
