#include "agentlib/net/BaseWebSocketReceiver.h"

#include <algorithm>

#include <Poco/Exception.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/WebSocketNB.h"

namespace {

constexpr int kPocoOpBinary = Poco::Net::WebSocketNB::FRAME_OP_BINARY;
constexpr int kPocoOpClose = Poco::Net::WebSocketNB::FRAME_OP_CLOSE;
constexpr int kPocoOpPong = Poco::Net::WebSocketNB::FRAME_OP_PONG;
constexpr int kPocoOpPing = Poco::Net::WebSocketNB::FRAME_OP_PING;

}  // namespace

template <class S>
Props BaseWebSocketReceiver<S>::props(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn,
                                      ActorRef handler, int receiveTimeoutS, bool reportPongs) {
    return Props([socket, turn, handler, receiveTimeoutS, reportPongs]() -> Actor* {
        return new BaseWebSocketReceiver<S>(socket, turn, handler, receiveTimeoutS, reportPongs);
    });
}

template <class S>
BaseWebSocketReceiver<S>::BaseWebSocketReceiver(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn,
                                                ActorRef handler, int receiveTimeoutS, bool reportPongs)
    : m_link(std::move(socket), std::move(turn)),
      m_handler(std::move(handler)),
      m_receiveTimeoutS(receiveTimeoutS),
      m_reportPongs(reportPongs),
      m_windowSize(config().getInt("BaseWebSocket.window-size")) {
    m_bufferSize = webSocketReceiveBufferBytes();
    m_buffer.assign(static_cast<size_t>(m_bufferSize), '\0');
}

template <class S>
BaseWebSocketReceiver<S>::~BaseWebSocketReceiver() noexcept(false) = default;

template <class S>
void BaseWebSocketReceiver<S>::preStart() {
    // Frames that came with the 101 make no socket readable: the first
    // pass reads at once.
    rearm();
}

template <class S>
void BaseWebSocketReceiver<S>::postStop() {
    m_link.withdraw();
}

template <class S>
void BaseWebSocketReceiver<S>::rearm() {
    if (m_stopped || !windowOpen()) return;
    // A frame stuck half-way ends the link at the receive time-out too.
    m_link.rearm(m_bufferSize, m_receiveTimeoutS > 0 ? m_receiveTimeoutS * 1000LL : -1);
}

template <class S>
void BaseWebSocketReceiver<S>::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != Message::Ack) return;
    m_inFlight = std::max(m_inFlight - 1, 0);
    rearm();
}

template <class S>
void BaseWebSocketReceiver<S>::receive(const SelecterMessage& reply) {
    const bool own = m_link.arrived();
    if (m_stopped) return;
    if (!own && reply.ops() == 0) {
        if (logLevel() >= 3) log(3, "websocket receiver timed out");
        stop();
        return;
    }
    ACTOR_ASSERT(reply.ops() & SelecterMessage::READ);
    if (!windowOpen()) return;  // an acknowledgement re-arms
    if (!readPass()) return;
    rearm();
}

template <class S>
bool BaseWebSocketReceiver<S>::readPass() {
    for (int frames = 0; frames < kFramesPerPass && windowOpen(); ++frames) {
        if (!readFrame()) return !m_stopped;
    }
    return true;
}

template <class S>
bool BaseWebSocketReceiver<S>::readFrame() {
    int flags = 0;
    int n = 0;
    std::string failure;
    const FrameRead outcome = m_link.read(m_buffer.data(), m_bufferSize, n, flags, failure);
    if (outcome == FrameRead::NoFrameYet) return false;
    if (outcome == FrameRead::Failed) {
        // A frame the client cannot take (the close frame is out already),
        // or a connection that failed.
        if (logLevel() >= 4) log(4, failure);
        stop();
        return false;
    }
    const int opcode = flags & 0x0f;
    if (outcome == FrameRead::Closed || opcode == kPocoOpClose) {
        if (logLevel() >= 6) log(6, "Remote closed connection");
        stop();
        return false;
    }
    if (opcode == kPocoOpBinary) {
        auto message = newMessage(Message::kInternalId);
        message->protocol.mutable_v1()->mutable_tcp_event()->set_received(m_buffer.data(), static_cast<size_t>(n));
        message->ackTo = self();
        ++m_inFlight;
        tell(m_handler, message, parent());
    } else if (opcode == kPocoOpPong) {
        if (m_reportPongs) {
            auto message = newMessage(Message::kInternalId);
            message->protocol.mutable_v1()->mutable_ping()->set_typ(PingMsg::PING_RESPONSE);
            tell(m_handler, message, parent());
        }
    } else if (opcode == kPocoOpPing) {
        // The server pings often: a line each only when debugging.
        if (logLevel() >= 7) log(7, "Ignoring websocket frame type " + frameFlagsText(flags));
    } else if (logLevel() >= 6) {
        log(6, "Ignoring websocket frame type " + frameFlagsText(flags));
    }
    return true;
}

template <class S>
void BaseWebSocketReceiver<S>::stop() {
    m_stopped = true;
    tell(self(), Actor::POISON_PILL, self());
}

template class BaseWebSocketReceiver<Poco::Net::WebSocketNB>;
