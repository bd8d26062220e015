#include "agentlib/net/WebSocketLink.h"

#include <algorithm>
#include <cstdio>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>

#include "agentlib/actor/Actor.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/WebSocketNB.h"

namespace {

constexpr int kPingFrame = int(Poco::Net::WebSocketNB::FRAME_FLAG_FIN) | int(Poco::Net::WebSocketNB::FRAME_OP_PING);

} // namespace

bool isSecureScheme(const std::string& scheme) {
    return Poco::icompare(scheme, "https") == 0 || Poco::icompare(scheme, "wss") == 0;
}

std::shared_ptr<Poco::Net::HTTPClientSession> makeClientSession(const Poco::URI& uri) {
    // The requests carry credentials: TLS is checked against the context set
    // up at start as the TLS manager's default.
    if (isSecureScheme(uri.getScheme())) {
        return std::make_shared<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                               clientContextVerifying());
    }
    return std::make_shared<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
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
    m_socket = std::make_shared<S>(makeClientSession(uri), std::move(request), connectTimeoutMs);
}

template <class S>
bool WebSocketLink<S>::step() {
    if (!m_socket->connectNB(m_response)) return false;
    const int32_t sendTimeoutMs = config().getInt("websocket.send-timeout");
    if (sendTimeoutMs > 0) {
        m_socket->setSendTimeout(Poco::Timespan(sendTimeoutMs / 1000, (sendTimeoutMs % 1000) * 1000));
    }
    m_connected = true;
    return true;
}

template <class S>
void WebSocketLink<S>::sendFrame(const void* data, int length, int flags) {
    // A small frame onto a socket with room goes out without a blocking
    // section: entering one takes the dispatcher's lock and may start a
    // thread, for a write that cannot wait; replies sent one by one and
    // every idle ping would pay it. The frame header, the mask and TLS add
    // a few dozen bytes.
    constexpr int kFrameOverheadBytes = 64;
    std::unique_lock<WebSocketTurn> turn(*m_turn, std::try_to_lock);
    if (turn.owns_lock() && m_socket->takesWriteNow(length + kFrameOverheadBytes)) {
        m_socket->sendFrame(data, length, flags);
        return;
    }
    // A full socket (the peer reads slowly) or the receiver holding the
    // turn: the write may wait up to the send time-out.
    BlockingSection blocking;
    if (!turn.owns_lock()) turn.lock();
    m_socket->sendFrame(data, length, flags);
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
