#include "agentlib/net/TcpConnectionBase.h"

#include <Poco/Exception.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/SocketErrorCodes.h"

namespace {

// A send error after which the connection can still carry data.
bool transientSendError(int code) { return isWouldBlock(code) || code == EINTR || code == ENOBUFS || code == ENOMEM; }

}  // namespace

template <class S>
TcpConnectionBase<S>::TcpConnectionBase(ActorRef handler, int32_t id)
    : m_handler(std::move(handler)),
      m_id(id),
      m_windowSize(config().getInt("TcpConnection.window-size")),
      m_maxQueuedBytes(static_cast<size_t>(
          std::max<int64_t>(getConfigIntOr("TcpConnection.max-queued-bytes", kDefaultMaxQueuedBytes), 1))) {}

template <class S>
TcpConnectionBase<S>::~TcpConnectionBase() = default;

template <class S>
bool TcpConnectionBase<S>::socketOpen() const {
    return m_socket && pocoSockfd(*m_socket) >= 0;
}

template <class S>
int TcpConnectionBase<S>::bufferedInside() const {
    if constexpr (std::is_same_v<S, Poco::Net::SecureStreamSocket>) {
        try {
            return m_socket->available();
        } catch (const Poco::Exception&) {
            return 0;
        }
    } else {
        return 0;
    }
}

template <class S>
void TcpConnectionBase<S>::startRegisterTimeout() {
    cell()->setReceiveTimeout(config().getInt("TcpConnection.register-timeout"));
}

template <class S>
void TcpConnectionBase<S>::reselect() {
    if (m_state == 0 || !socketOpen()) return;
    int wanted = m_sendQueue.empty() ? 0 : WRITE;
    if ((m_state & READ) && windowOpen()) {
        if (bufferedInside() > 0) {
            // The socket may never turn readable for bytes TLS already holds.
            if (!m_localReadPending) {
                m_localReadPending = true;
                auto nudge = newMessage(Message::kInternalId);
                SelecterMessage* selecter = nudge->protocol.mutable_v1()->mutable_internal()->mutable_selecter();
                selecter->set_fd(pocoSockfd(*m_socket));
                selecter->set_ops(READ);
                tell(self(), nudge, self());
            }
        } else {
            wanted |= READ;
        }
    }
    // With nothing wanted a pending request is left to run out: its reply
    // finds nothing to do.
    if (wanted == 0 || wanted == m_requestedOps) return;
    m_requestedOps = wanted;
    SelecterBase::select(m_socket, wanted, -1);
}

template <class S>
void TcpConnectionBase<S>::receive(int, const TcpCommand& command) {
    switch (command.msg_case()) {
        case TcpCommand::kRegister:
            registerHandler(command.register_());
            break;
        case TcpCommand::kWrite:
            write(command.write());
            break;
        case TcpCommand::kCloseCommand:
            close(command.close_command());
            break;
        default:
            unhandled();
            break;
    }
}

template <class S>
void TcpConnectionBase<S>::registerHandler(const TcpRegister& command) {
    cell()->setReceiveTimeout(-1);
    m_handler = sender();
    if (socketOpen()) {
        m_socket->setBlocking(false);
        try {
            m_socket->setKeepAlive(config().getInt("TcpService.use-keepalive") > 0);
        } catch (const Poco::Exception& e) {
            if (logLevel() >= 7) log(7, "register: TCP connection exception " + e.displayText());
        }
    }
    const bool first = m_state == 0;
    m_state = READ | WRITE;
    m_keepOpenOnPeerClosed = command.keep_open_on_peer_closed();
    reselect();
    if (first) registered();
}

template <class S>
void TcpConnectionBase<S>::write(const std::string& payload) {
    if (payload.empty() || !(m_state & WRITE)) return;
    // A device that never reads would otherwise hold every write sent to
    // it in memory.
    if (m_queuedBytes > 0 && m_queuedBytes + payload.size() > m_maxQueuedBytes) {
        if (logLevel() >= 4) {
            log(4, "write of " + std::to_string(payload.size()) + " bytes refused: " + std::to_string(m_queuedBytes) +
                       " bytes still queued for " + m_remote.toString());
        }
        auto failed = newMessage(m_id);
        failed->protocol.mutable_v1()->mutable_tcp_event()->mutable_command_failed()->CopyFrom(
            currentMessage()->v1().tcp_command());
        tell(m_handler, failed, self());
        return;
    }
    bool wasEmpty = m_sendQueue.empty();
    m_queuedBytes += payload.size();
    m_sendQueue.push_back(SendEntry{currentMessage(), 0});
    if (wasEmpty && socketOpen()) {
        if (!flushSendQueue()) return;
        reselect();
    }
}

template <class S>
bool TcpConnectionBase<S>::flushSendQueue() {
    while (!m_sendQueue.empty()) {
        SendEntry& entry = m_sendQueue.front();
        const std::string& buf = entry.msg->v1().tcp_command().write();
        ACTOR_ASSERT(entry.nextIndex < buf.size());
        int sent;
        try {
            sent = m_socket->sendBytes(buf.data() + entry.nextIndex, static_cast<int>(buf.size() - entry.nextIndex),
                                       MSG_NOSIGNAL);
        } catch (const Poco::TimeoutException&) {
            return true;  // TLS would block, as in readLoop
        } catch (const Poco::Exception& e) {
            int code = e.code();
            if (code != 0 && !isWouldBlock(code) && !isConnectionReset(code) && logLevel() >= 4) {
                log(4, socketFailureText("sendBytes", code));
            }
            if (transientSendError(code)) return true;
            // A broken connection stays writable for poll: retrying would spin.
            stop();
            return false;
        }
        if (sent <= 0) return true;
        entry.nextIndex += static_cast<size_t>(sent);
        if (entry.nextIndex >= buf.size()) {
            m_queuedBytes -= std::min(m_queuedBytes, buf.size());
            sendAckNow(entry.msg);
            m_sendQueue.pop_front();
        }
    }
    return shutdownSendingIfDrained();
}

template <class S>
bool TcpConnectionBase<S>::shutdownSendingIfDrained() {
    if (!m_sendQueue.empty() || (m_state & WRITE) || m_state == 0 || m_sendShutDown || !socketOpen()) return true;
    try {
        m_sendShutDown = true;
        if constexpr (std::is_same_v<S, Poco::Net::SecureStreamSocket>) {
            // Poco's TLS socket ignores a half-close: the peer would get
            // neither close_notify nor FIN and wait for ever. The socket is
            // non-blocking here, so the TLS shutdown only sends close_notify
            // and leaves the reading direction open.
            prepareTlsShutdown();
            m_socket->shutdown();
            if (::shutdown(pocoSockfd(*m_socket), SHUT_WR) != 0 && errno != ENOTCONN) {
                throw Poco::IOException("shutdown", errno);
            }
        } else {
            m_socket->shutdownSend();
        }
    } catch (const Poco::Exception&) {
        stop();
        return false;
    }
    return true;
}

template <class S>
void TcpConnectionBase<S>::receive(const SelecterMessage& reply) {
    bool local = sender() == self();
    if (local) {
        m_localReadPending = false;
    } else {
        m_requestedOps = 0;
    }
    if (m_state == 0 || !socketOpen()) return;
    int ops = reply.ops();
    if ((ops & READ) && (m_state & READ) && windowOpen()) {
        if (!readLoop()) return;
    }
    if (!local && (ops & WRITE)) {
        if (!flushSendQueue()) return;
    }
    reselect();
}

template <class S>
bool TcpConnectionBase<S>::readLoop() {
    while (true) {
        auto message = newMessage(m_id);
        std::string* payload = message->protocol.mutable_v1()->mutable_tcp_event()->mutable_received();
        payload->resize(kChunkSize);
        int received;
        try {
            received = m_socket->receiveBytes(payload->data(), kChunkSize, 0);
        } catch (const Poco::TimeoutException&) {
            // The TLS layer keeps its own blocking flag, which the socket's
            // non-blocking mode does not reach: it reports "would block" as
            // a wait of the socket's time-out, 0, that ran out.
            return true;
        } catch (const Poco::Exception& e) {
            int code = e.code();
            if (isWouldBlock(code)) return true;
            if (code != 0 && !isConnectionReset(code) && logLevel() >= 4) {
                log(4, socketFailureText("receiveBytes", code));
            }
            stop();
            return false;
        }
        if (received == 0) return peerClosed();
        if (received < 0) return true;
        payload->resize(static_cast<size_t>(received));
        message->ackTo = self();
        tell(self(), message, self());
        ++m_unacked;
        if (!windowOpen()) return true;
    }
}

template <class S>
bool TcpConnectionBase<S>::peerClosed() {
    if (!(m_state & WRITE)) {
        connectionClosedEvent(TcpConnectionClosed::CONFIRMED_CLOSED);
        stop();
        return false;
    }
    if (m_keepOpenOnPeerClosed) {
        connectionClosedEvent(TcpConnectionClosed::PEER_CLOSED);
        m_state &= ~READ;
        return true;
    }
    stop();
    return false;
}

template <class S>
void TcpConnectionBase<S>::close(TcpCloseCommand command) {
    switch (command) {
        case TCP_FULL_CLOSE:
            connectionClosedEvent(TcpConnectionClosed::CLOSED);
            m_sendQueue.clear();
            m_queuedBytes = 0;
            stop();
            break;
        case TCP_CONFIRMED_CLOSE:
            if (m_state & READ) {
                m_state &= ~WRITE;
                if (!shutdownSendingIfDrained()) return;
                reselect();
            } else {
                connectionClosedEvent(TcpConnectionClosed::CONFIRMED_CLOSED);
                stop();
            }
            break;
        case TCP_ABORT:
            if (socketOpen()) {
                try {
                    m_socket->setLinger(true, 0);
                } catch (const Poco::Exception& e) {
                    if (logLevel() >= 7) log(7, "abort: TCP connection exception " + e.displayText());
                }
            }
            connectionClosedEvent(TcpConnectionClosed::ABORTED);
            m_sendQueue.clear();
            m_queuedBytes = 0;
            stop();
            break;
        default:
            break;
    }
}

template <class S>
void TcpConnectionBase<S>::stop() {
    cell()->setReceiveTimeout(-1);
    m_state = 0;
    // The pending request holds the socket; withdrawing it (which also wakes
    // the select actor) lets the socket close, or reset, without delay.
    if (m_requestedOps != 0 && socketOpen()) {
        m_requestedOps = 0;
        SelecterBase::select(m_socket, SelecterMessage::CANCEL, -1);
    }
    tell(self(), Actor::POISON_PILL, self());
}

template <class S>
void TcpConnectionBase<S>::connectionClosedEvent(TcpConnectionClosed::Reason reason) {
    auto message = newMessage(m_id);
    message->protocol.mutable_v1()->mutable_tcp_event()->mutable_connection_closed()->set_reason(reason);
    tell(m_handler, message, self());
}

template <class S>
void TcpConnectionBase<S>::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != Message::Ack) return;
    m_unacked = std::max(m_unacked - 1, 0);
    // Under load bytes are usually waiting when an acknowledgement comes:
    // read them now rather than after a round trip to the select actor. A
    // readiness request still pending stays; its reply finds what is left.
    if ((m_state & READ) && windowOpen() && !m_localReadPending && socketOpen()) {
        if (!readLoop()) return;
    }
    reselect();
}

template <class S>
void TcpConnectionBase<S>::receive(int, const TcpEvent&) {
    tell(m_handler, currentMessage(), self());
}

template <class S>
void TcpConnectionBase<S>::receiveTimeout() {
    if (logLevel() >= 4) log(4, "timeout waiting for Register message for " + m_remote.toString());
    stop();
}

template class TcpConnectionBase<Poco::Net::StreamSocket>;
template class TcpConnectionBase<Poco::Net::SecureStreamSocket>;
