#include "agentlib/net/TcpBoundSession.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include "agentlib/core/ActorProps.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/LocalSessionId.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/SocketOptions.h"

template <class S>
Props TcpBoundSession<S>::props(std::shared_ptr<ActorCell> handler, int id) {
    return Props([handler, id]() -> Actor* { return new TcpBoundSession<S>(handler, id); });
}

template <class S>
TcpBoundSession<S>::~TcpBoundSession() = default;

template <class S>
void TcpBoundSession<S>::preStart() {
    tell(m_handler, makeAddEndpointMessage(m_id), self());
}

template <class S>
void TcpBoundSession<S>::postStop() {
    // Lets the select actor drop the listening socket now.
    if (m_serverSocket) SelecterBase::select(m_serverSocket, SelecterMessage::CANCEL, -1);
}

template <class S>
void TcpBoundSession<S>::receive(int, const TcpProxyControl& control) {
    if (control.msg_case() != TcpProxyControl::kCreateBoundSession) {
        unhandled();
        return;
    }
    bind(control.create_bound_session().bind());
}

template <class S>
void TcpBoundSession<S>::failBind(const TcpBind& request) {
    auto reply = newMessage(m_id);
    reply->protocol.mutable_v1()->mutable_tcp_event()->mutable_command_failed()->mutable_bind()->CopyFrom(request);
    tell(m_handler, reply, self());
    tell(self(), Actor::POISON_PILL, self());
}

template <class S>
void TcpBoundSession<S>::bind(const TcpBind& request) {
    if (m_serverSocket) {
        failBind(request);
        return;
    }
    Poco::Net::SocketAddress address = toSocketAddress(request.local_address(), 0);
    try {
        auto socket = std::make_shared<S>();
        // Address reuse (restart over TIME_WAIT), never port sharing.
        socket->bind(address, true, false);
        socket->listen(kBacklog);
        m_serverSocket = socket;
        for (const SocketOption& option : request.options()) applySocketOption(*m_serverSocket, option);
        SelecterBase::select(m_serverSocket, SelecterMessage::READ, -1);
        auto reply = newMessage(m_id);
        *reply->protocol.mutable_v1()->mutable_tcp_event()->mutable_bound() =
            fromSocketAddress(m_serverSocket->address());
        tell(m_handler, reply, self());
    } catch (const Poco::Exception& e) {
        if (logLevel() >= 4) {
            log(4, "bind/listen to " + address.toString() + " failed code:" + std::to_string(e.code()) + " (" +
                       e.displayText() + ")");
        }
        failBind(request);
    }
}

template <class S>
void TcpBoundSession<S>::receive(const SelecterMessage&) {
    if (!m_serverSocket) return;
    accept();
    SelecterBase::select(m_serverSocket, SelecterMessage::READ, -1);
}

template <class S>
void TcpBoundSession<S>::accept() {
    try {
        Poco::Net::SocketAddress client;
        auto socket = std::make_shared<Poco::Net::StreamSocket>(m_serverSocket->acceptConnection(client));
        if (logLevel() >= 6) log(6, "connection accepted from " + client.toString());
        int32_t id = nextLocalSessionId();
        actorOf(ActorProps::tcpAcceptedConnection(m_handler, id, socket), "TcpAcceptedConnection" + std::to_string(id));
    } catch (const Poco::Exception& e) {
        if (logLevel() >= 4) {
            log(4, "Accepting connection failed code:" + std::to_string(e.code()) + " (" + e.displayText() + ")");
        }
    }
}

template class TcpBoundSession<Poco::Net::ServerSocket>;
