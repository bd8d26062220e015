#include "agentlib/net/WebSocketLink.h"

#include <algorithm>
#include <cstdio>

#include <poll.h>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/SessionConnect.h"
#include "agentlib/net/WebSocketNB.h"

namespace {

constexpr int kPingFrame = int(Poco::Net::WebSocketNB::FRAME_FLAG_FIN) | int(Poco::Net::WebSocketNB::FRAME_OP_PING);

} // namespace

bool isSecureScheme(const std::string& scheme) {
    return Poco::icompare(scheme, "https") == 0 || Poco::icompare(scheme, "wss") == 0;
}

std::string frameFlagsText(int flags) {
    char text[8];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(flags) & 0xffu);
    return text;
}

template <class S>
FrameRead LinkReader<S>::read(char* buffer, int capacity, int& length, int& flags, std::string& failure) {
    std::unique_lock<WebSocketTurn> turn(*m_turn, std::try_to_lock);
    if (!turn.owns_lock()) {
        // The actor is writing; its write may wait up to the send time-out.
        BlockingSection blocking;
        turn.lock();
    }
    flags = 0;
    try {
        length = m_socket->receiveFrame(buffer, capacity, flags);
    } catch (const Poco::Exception& error) {
        failure = error.displayText();
        return FrameRead::Failed;
    }
    if (length == S::kNoFrameYet) return FrameRead::NoFrameYet;
    // The end of the stream reads as 0 bytes with no frame flags; an empty
    // data or control frame still has its flags and is not an end.
    if (length < 0 || (length == 0 && flags == 0)) return FrameRead::Closed;
    return FrameRead::Frame;
}

template <class S>
void LinkReader<S>::rearm(int capacity, long long timeoutMs) {
    // Only the receiver reads the input buffer, so no turn is needed here.
    if (m_socket->frameWaiting(capacity)) {
        if (!m_passPending) {
            m_passPending = true;
            auto pass = newMessage(Message::kInternalId);
            pass->protocol.mutable_v1()->mutable_internal()->mutable_selecter()->set_ops(SelecterMessage::READ);
            Actor::tell(Actor::self(), pass, Actor::self());
        }
        return;
    }
    if (m_selectPending) return;
    m_selectPending = true;
    SelecterBase::select(m_socket, SelecterMessage::READ, timeoutMs);
}

template <class S>
bool LinkReader<S>::arrived() {
    const bool own = Actor::sender() == Actor::self();
    (own ? m_passPending : m_selectPending) = false;
    return own;
}

template <class S>
void LinkReader<S>::withdraw() {
    if (!m_selectPending) return;
    m_selectPending = false;
    SelecterBase::select(m_socket, SelecterMessage::CANCEL, -1);
}

int32_t webSocketReceiveBufferBytes() {
    constexpr int32_t kMaxBufferKb = 64 * 1024;
    return std::clamp(config().getInt("WebSocket.receive-buffer-kb"), 1, kMaxBufferKb) * 1024;
}

template <class S>
void WebSocketLink<S>::open(const Poco::URI& uri, std::shared_ptr<Poco::Net::HTTPRequest> request,
                            int connectTimeoutMs) {
    m_connected = false;
    m_response = Poco::Net::HTTPResponse();
    // The handshake connects the session on a socket of its own, under its
    // one deadline; a session that reconnected by itself (Poco retries a
    // failed write on a new connection) would run a new TLS handshake that
    // nothing bounds, even after a stop shut the first one down.
    m_socket = std::make_shared<S>(makeGuardedClientSession(uri), std::move(request), connectTimeoutMs);
}

template <class S>
bool WebSocketLink<S>::step() {
    if (!m_socket->connectNB(m_response)) return false;
    // Writes never wait inside the socket (the TLS layer's own wait for room
    // ends at once); the send time-out bounds each frame as a whole here.
    m_sendTimeoutMs = config().getInt("websocket.send-timeout");
    m_socket->setSendTimeout(Poco::Timespan(0));
    m_headFrame = ~std::uint64_t(0);
    m_connected = true;
    return true;
}

template <class S>
bool WebSocketLink<S>::writeWithTurn() {
    std::unique_lock<WebSocketTurn> turn(*m_turn, std::try_to_lock);
    if (!turn.owns_lock()) {
        // The receiver copies what arrived; it never waits for the peer.
        BlockingSection blocking;
        turn.lock();
    }
    return m_socket->writeQueued() == 0;
}

template <class S>
void WebSocketLink<S>::queueFrame(const void* data, std::size_t length, int flags) {
    m_socket->queueFrame(data, length, flags);
}

template <class S>
bool WebSocketLink<S>::writeQueued() {
    const bool done = writeWithTurn();
    if (!done && m_socket->framesWritten() != m_headFrame) {
        m_headFrame = m_socket->framesWritten();
        m_headSince = std::chrono::steady_clock::now();
    }
    return done;
}

template <class S>
long long WebSocketLink<S>::writeTimeLeftMs() {
    if (m_sendTimeoutMs <= 0 || m_socket->queuedBytes() == 0) return -1;
    if (m_socket->framesWritten() != m_headFrame) {
        m_headFrame = m_socket->framesWritten();
        m_headSince = std::chrono::steady_clock::now();
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             m_headSince).count();
    return std::max<long long>(0, m_sendTimeoutMs - spent);
}

template <class S>
void WebSocketLink<S>::sendFrame(const void* data, int length, int flags) {
    const std::uint64_t frame = m_socket->framesQueued();
    m_socket->queueFrame(data, static_cast<std::size_t>(std::max(length, 0)), flags);
    const auto start = std::chrono::steady_clock::now();
    while (!writeWithTurn()) {
        long long waitMs = 1000;
        if (m_sendTimeoutMs > 0) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (spent >= m_sendTimeoutMs && m_socket->framesWritten() <= frame) {
                throw Poco::TimeoutException("WebSocket frame not written within " + std::to_string(m_sendTimeoutMs) +
                                             " ms");
            }
            waitMs = std::min<long long>(waitMs, std::max<long long>(1, m_sendTimeoutMs - spent));
        }
        // Room is waited for without the turn: the receiver reads meanwhile.
        BlockingSection blocking;
        pollfd ready{m_socket->rawDescriptor(), POLLOUT, 0};
        ::poll(&ready, 1, static_cast<int>(waitMs));
    }
}

template <class S>
void WebSocketLink<S>::sendPing() {
    const unsigned char payload[4] = {
        static_cast<unsigned char>(m_pingCount), static_cast<unsigned char>(m_pingCount >> 8),
        static_cast<unsigned char>(m_pingCount >> 16), static_cast<unsigned char>(m_pingCount >> 24)};
    sendFrame(payload, sizeof(payload), kPingFrame);
    ++m_pingCount;
}

template <class S>
void WebSocketLink<S>::queuePing() {
    const unsigned char payload[4] = {
        static_cast<unsigned char>(m_pingCount), static_cast<unsigned char>(m_pingCount >> 8),
        static_cast<unsigned char>(m_pingCount >> 16), static_cast<unsigned char>(m_pingCount >> 24)};
    m_socket->queueFrame(payload, sizeof(payload), kPingFrame);
    ++m_pingCount;
}

template <class S>
void WebSocketLink<S>::release() {
    if (m_socket && !m_connected) m_socket->withdrawReadiness();
    m_connected = false;
    m_socket.reset();
}

template <class S>
void WebSocketLink<S>::shutdown() {
    // Before the handshake completed the socket is no WebSocket yet.
    if (!m_connected) return;
    m_connected = false;
    BlockingSection blocking;
    std::lock_guard<WebSocketTurn> turn(*m_turn);
    m_socket->shutdown();
}

template class WebSocketLink<Poco::Net::WebSocketNB>;
template class LinkReader<Poco::Net::WebSocketNB>;
