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
int TurnedSocket<S>::buffered() {
    std::lock_guard<WebSocketTurn> turn(*m_turn);
    try {
        return m_socket->available();
    } catch (const Poco::Exception&) {
        return 0;
    }
}

template <class S>
int TurnedSocket<S>::receiveFrame(void* buffer, int length, int& flags) {
    std::lock_guard<WebSocketTurn> turn(*m_turn);
    return m_socket->receiveFrame(buffer, length, flags);
}

template <class S>
bool TurnedSocket<S>::nudgeIfBuffered(bool& nudgePending) {
    if (buffered() <= 0) return false;
    if (!nudgePending) {
        nudgePending = true;
        auto nudge = newMessage(Message::kInternalId);
        nudge->protocol.mutable_v1()->mutable_internal()->mutable_selecter()->set_ops(SelecterMessage::READ);
        Actor::tell(Actor::self(), nudge, Actor::self());
    }
    return true;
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
    BlockingSection blocking;
    std::lock_guard<WebSocketTurn> turn(*m_turn);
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
void WebSocketLink<S>::shutdown() {
    // Before the handshake completed the socket is no WebSocket yet.
    if (!m_connected) return;
    m_connected = false;
    BlockingSection blocking;
    std::lock_guard<WebSocketTurn> turn(*m_turn);
    m_socket->shutdown();
}

template class WebSocketLink<Poco::Net::WebSocketNB>;
template class TurnedSocket<Poco::Net::WebSocketNB>;
