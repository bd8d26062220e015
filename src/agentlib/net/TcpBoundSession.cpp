#include "agentlib/net/TcpBoundSession.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Config.h"
#include "agentlib/net/TcpAcceptedConnection.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/LocalSessionId.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/SocketOptions.h"

namespace {

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Failures that end only when descriptors or memory are given back: the
// pending connection keeps the socket readable, so asking again at once
// would spin.
bool outOfResources(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

}  // namespace

template <class S>
Props TcpBoundSession<S>::props(std::shared_ptr<ActorCell> handler, int id) {
    return Props([handler, id]() -> Actor* { return new TcpBoundSession<S>(handler, id); });
}

template <class S>
TcpBoundSession<S>::~TcpBoundSession() = default;

template <class S>
TcpBoundSession<S>::TcpBoundSession(ActorRef handler, int32_t id)
    : m_handler(std::move(handler)),
      m_id(id),
      m_maxPending(static_cast<size_t>(std::max<int32_t>(
          getConfigIntOr("TcpBoundSession.max-pending-connections", kDefaultMaxPendingConnections), 1))) {}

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
        resume();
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
    m_selectPending = false;
    if (!m_serverSocket) return;
    if (!accept()) {
        m_retryPending = true;
        tellAfter(self(), AcceptRetry(), kAcceptRetryMs, self());
        return;
    }
    resume();
}

template <class S>
void TcpBoundSession<S>::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == AcceptRetry()) {
        m_retryPending = false;
    } else if (message == TcpAcceptedConnection<Poco::Net::StreamSocket>::Registered()) {
        m_unregistered.erase(sender());
    } else {
        Actor::receiveSingleton(message);
        return;
    }
    resume();
}

template <class S>
void TcpBoundSession<S>::terminated() {
    m_unregistered.erase(sender());
    resume();
}

template <class S>
void TcpBoundSession<S>::resume() {
    if (!m_serverSocket || m_selectPending || m_retryPending || m_unregistered.size() >= m_maxPending) return;
    m_selectPending = true;
    SelecterBase::select(m_serverSocket, SelecterMessage::READ, -1);
}

template <class S>
void TcpBoundSession<S>::warnAcceptFailed(int code, const std::string& text) {
    const int64_t now = steadyMs();
    if (m_lastWarningMs != 0 && now - m_lastWarningMs < kWarningIntervalMs) {
        ++m_suppressedWarnings;
        return;
    }
    if (logLevel() >= 4) {
        std::string line = "Accepting connection failed code:" + std::to_string(code) + " (" + text + ")";
        if (m_suppressedWarnings > 0) line += "; " + std::to_string(m_suppressedWarnings) + " more since the last";
        log(4, line);
    }
    m_lastWarningMs = now;
    m_suppressedWarnings = 0;
}

template <class S>
bool TcpBoundSession<S>::accept() {
    try {
        Poco::Net::SocketAddress client;
        auto socket = std::make_shared<Poco::Net::StreamSocket>(m_serverSocket->acceptConnection(client));
        if (logLevel() >= 6) log(6, "connection accepted from " + client.toString());
        int32_t id = nextLocalSessionId();
        ActorRef child = actorOf(ActorProps::tcpAcceptedConnection(m_handler, id, socket),
                                 "TcpAcceptedConnection" + std::to_string(id));
        watch(child);
        m_unregistered.insert(child);
    } catch (const Poco::Exception& e) {
        warnAcceptFailed(e.code(), e.displayText());
        return !outOfResources(e.code());
    }
    return true;
}

template class TcpBoundSession<Poco::Net::ServerSocket>;
