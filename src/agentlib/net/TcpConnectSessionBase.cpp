#include "agentlib/net/TcpConnectSessionBase.h"

#include <Poco/Timespan.h>

#include <string>
#include <type_traits>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/SocketOptions.h"

namespace {

// Linux would wait about two minutes for an unanswered connect; the agent
// treats sessions that outlive a new association as stuck, so the wait is
// bounded like the 21 s the collector was designed around.
constexpr int64_t kDefaultConnectTimeoutMs = 21000;

}  // namespace

int64_t tcpConnectTimeoutUs(const TcpConnect& request) {
    // A zero (or negative) time-out in a request is no request for an
    // unlimited wait: the connect would otherwise hang on the operating
    // system's two minutes.
    if (request.has_timeout() && request.timeout().nsec() > 0) return request.timeout().nsec() / 1000;
    const int64_t ms = getConfigIntOr("TcpConnectSession.default-connect-timeout-ms", kDefaultConnectTimeoutMs);
    return ms > 0 ? ms * 1000 : 0;
}

template <class S>
void TcpConnectSessionBase<S>::preStart() {
    Actor::tell(this->m_handler, makeAddEndpointMessage(this->m_id), Actor::self());
}

template <class S>
void TcpConnectSessionBase<S>::receive(int, const TcpProxyControl& control) {
    if (control.msg_case() != TcpProxyControl::kCreateConnectSession) {
        this->unhandled();
        return;
    }
    connect(control.create_connect_session().connect());
}

template <class S>
void TcpConnectSessionBase<S>::connect(const TcpConnect& request) {
    auto reply = newMessage(this->m_id);
    this->m_remote = toSocketAddress(request.remote_address(), 0);
    try {
        this->m_socket = createSocket();
        // A plain socket can take its options before the connect; the TLS
        // socket gets its handle from the connect itself.
        constexpr bool optionsFirst = std::is_same_v<S, Poco::Net::StreamSocket>;
        if constexpr (optionsFirst) {
            this->m_socket->init(this->m_remote.af());
            for (const SocketOption& option : request.options()) applySocketOption(*this->m_socket, option);
        }
        {
            BlockingSection blocking;
            int64_t timeoutUs = tcpConnectTimeoutUs(request);
            if (timeoutUs > 0) {
                this->m_socket->connect(this->m_remote, Poco::Timespan(timeoutUs));
            } else {
                this->m_socket->connect(this->m_remote);
            }
            if constexpr (!optionsFirst) {
                for (const SocketOption& option : request.options()) applySocketOption(*this->m_socket, option);
            }
            TcpConnected* connected = reply->protocol.mutable_v1()->mutable_tcp_event()->mutable_connected();
            *connected->mutable_local_address() = fromSocketAddress(this->m_socket->address());
            *connected->mutable_remote_address() = fromSocketAddress(this->m_socket->peerAddress());
        }
    } catch (...) {
        reply->protocol.mutable_v1()->mutable_tcp_event()->mutable_command_failed()->mutable_connect()->CopyFrom(
            request);
    }
    Actor::tell(this->m_handler, reply, Actor::self());
    this->startRegisterTimeout();
}

template class TcpConnectSessionBase<Poco::Net::StreamSocket>;
template class TcpConnectSessionBase<Poco::Net::SecureStreamSocket>;
