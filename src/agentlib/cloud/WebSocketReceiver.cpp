#include "agentlib/cloud/WebSocketReceiver.h"

#include <algorithm>

#include <Poco/Exception.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/WebSocketTrace.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/WebSocketNB.h"

namespace {

constexpr int kRead = SelecterMessage::READ;
constexpr int kOpBinary = Poco::Net::WebSocketNB::FRAME_OP_BINARY;
constexpr int kOpClose = Poco::Net::WebSocketNB::FRAME_OP_CLOSE;
constexpr int kOpPong = Poco::Net::WebSocketNB::FRAME_OP_PONG;

} // namespace

template <class S>
Props WebSocketReceiver<S>::props(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn,
                                  const std::string& url, std::shared_ptr<Association> association) {
    return Props([socket, turn, url, association]() -> Actor* {
        return new WebSocketReceiver<S>(socket, turn, url, association);
    });
}

template <class S>
WebSocketReceiver<S>::WebSocketReceiver(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn,
                                        std::string url, std::shared_ptr<Association> association)
    : m_webSocket(std::move(socket), std::move(turn)),
      m_url(std::move(url)),
      m_association(std::move(association)),
      m_receiveTimeout(config().getInt("websocket.receive-timeout")) {}

template <class S>
WebSocketReceiver<S>::~WebSocketReceiver() noexcept(false) = default;

template <class S>
void WebSocketReceiver<S>::preStart() {
    m_bufferSize = webSocketReceiveBufferBytes();
    m_buffer.assign(static_cast<size_t>(m_bufferSize), '\0');
    // Frames that came with the 101 make no socket readable: the first pass
    // reads at once.
    requestRead();
}

template <class S>
void WebSocketReceiver<S>::postStop() {
    m_webSocket.withdraw();
    const int64_t lag = m_association->lag();
    if (lag > 1 && logLevel() >= 6) {
        log(6, "Websocket receive stopped with sequence lag " + m_association->toString());
    }
}

template <class S>
void WebSocketReceiver<S>::requestRead() {
    if (m_stopped) return;
    // A frame stuck half-way ends the link at the receive time-out too.
    m_webSocket.rearm(m_bufferSize, m_receiveTimeout > 0 ? m_receiveTimeout * 1000LL : -1);
}

template <class S>
void WebSocketReceiver<S>::receive(const SelecterMessage& reply) {
    const bool own = m_webSocket.arrived();
    if (m_stopped) return;
    if (!own && reply.ops() == 0) {
        if (logLevel() >= 3) log(3, "websocket receiver timed out");
        stop();
        return;
    }
    ACTOR_ASSERT(reply.ops() & SelecterMessage::READ);
    m_passRecords = 0;
    for (int frames = 0; frames < kFramesPerPass && m_passRecords < kRecordsPerPass; ++frames) {
        if (!readFrame()) break;
    }
    requestRead();
}

template <class S>
bool WebSocketReceiver<S>::readFrame() {
    int flags = 0;
    int n = 0;
    std::string failure;
    const FrameRead outcome = m_webSocket.read(m_buffer.data(), m_bufferSize, n, flags, failure);
    if (outcome == FrameRead::NoFrameYet) return false;
    if (outcome == FrameRead::Failed) {
        // A frame larger than the buffer, a broken frame or a TLS error:
        // the link is unusable from here on.
        if (logLevel() >= 4) log(4, "websocket read failed for " + m_url + ": " + failure);
        stop();
        return false;
    }
    const int opcode = flags & 0x0f;
    if (outcome == FrameRead::Closed || opcode == kOpClose) {
        if (logLevel() >= 6) log(6, "Remote closed connection for " + m_url);
        stop();
        return false;
    }
    if (opcode == kOpBinary) {
        deliverBlocks(m_buffer.data(), n, flags);
        return !m_stopped;
    }
    if (opcode == kOpPong) {
        if (logLevel() >= 7 && n >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(m_buffer.data());
            const uint32_t counter = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
            log(7, "Received pong " + std::to_string(counter));
        }
        return true;
    }
    if (logLevel() >= 6) log(6, "Ignoring websocket frame type " + frameFlagsText(flags) + " for " + m_url);
    return true;
}

template <class S>
void WebSocketReceiver<S>::deliverBlocks(const char* data, int size, int flags) {
    const char* p = data;
    int remaining = size;
    while (remaining > 0) {
        m_records.clear();
        const int64_t used = readV1Frame(m_records, p, static_cast<size_t>(remaining));
        if (used < 0) {
            if (logLevel() >= 4) {
                log(4, "failed deserialize size " + std::to_string(remaining) + " flags 0x" + frameFlagsText(flags) +
                           " for " + m_url);
            }
            stop();
            return;
        }
        logWebSocketTrace('>', static_cast<size_t>(used), m_records);
        auto block = std::make_shared<ReceivedBlock>(m_records.size());
        for (MessagePtr& message : m_records) {
            const AgentMsg::MsgCase kind = message->v1().msg_case();
            // Internal messages drive the link and the agent; the cloud may
            // not send them.
            if (kind == AgentMsg::MSG_NOT_SET || kind == AgentMsg::kInternal) {
                logUnhandled(this, message);
                continue;
            }
            block->records.push_back(std::move(message));
        }
        m_records.clear();
        m_passRecords += block->records.size();
        if (!block->records.empty()) tell(parent(), std::move(block), self());
        p += used;
        remaining -= static_cast<int>(used);
    }
}

template <class S>
void WebSocketReceiver<S>::stop() {
    m_stopped = true;
    tell(self(), Actor::POISON_PILL, self());
}

template class WebSocketReceiver<Poco::Net::WebSocketNB>;
