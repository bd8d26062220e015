#include "agentlib/net/BatchForwarder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "agent/v1/http.pb.h"
#include "agent/v1/tcp.pb.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/CompressionWorkers.h"
#include "agentlib/net/WebSocketLink.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/schemas/DebugString.h"

namespace {

int64_t systemNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::atomic<BatchForwarder::Clock> g_clock{&systemNowUs};

// Content of one frame above which the batch starts another one: big
// batches are then compressed in pieces, and the cluster gets members it can
// take one at a time.
constexpr int32_t kDefaultMaxFrameBytes = 8 << 20;

// Told by a compression worker to its forwarder when a frame is compressed.
const MessagePtr& frameCompressedTick() {
    static const auto* instance = new MessagePtr(std::make_shared<SingletonMessage>("FrameCompressed"));
    return *instance;
}

}  // namespace

struct BatchForwarder::CompressedSignal {
    std::mutex lock;
    std::weak_ptr<ActorCell> forwarder;

    void notify() {
        std::lock_guard<std::mutex> guard(lock);
        if (ActorRef to = forwarder.lock()) to->tell(to, frameCompressedTick());
    }
    // After this no worker tells the forwarder anything.
    void close() {
        std::lock_guard<std::mutex> guard(lock);
        forwarder.reset();
    }
};

void BatchForwarder::setClockForTesting(Clock clock) {
    g_clock.store(clock ? clock : &systemNowUs, std::memory_order_relaxed);
}

int64_t BatchForwarder::nowUs() { return g_clock.load(std::memory_order_relaxed)(); }

uint64_t BatchForwarder::writeCommandSize(uint64_t frameBytes) {
    uint64_t varint = 1;
    for (uint64_t v = frameBytes; v >= 0x80; v >>= 7) ++varint;
    return frameBytes + 1 + varint;
}

BatchForwarder::BatchForwarder(Settings settings)
    : m_settings(std::move(settings)),
      m_queueLimitKey(m_settings.keyPrefix + ".max-queue-count"),
      m_compressedSignal(std::make_shared<CompressedSignal>()),
      m_lastTraffic(nowUs()) {}

int64_t BatchForwarder::configMs(const char* suffix, int32_t fallback) const {
    return getConfigIntOr(m_settings.keyPrefix + suffix, fallback);
}

void BatchForwarder::resetBackoff() {
    m_backoff.init(getConfigInt("max-retries"), static_cast<uint64_t>(getConfigInt("min-backoff-interval")),
                   static_cast<uint64_t>(getConfigInt("max-backoff-interval")));
}

void BatchForwarder::preStart() {
    m_compressedSignal->forwarder = self();
    resetBackoff();
    tellAfter(self(), m_settings.timeoutTick, configMs(".websocket-timeout-interval-ms", 600000), self());
}

void BatchForwarder::postStop() {
    m_compressedSignal->close();
    Actor::postStop();
}

void BatchForwarder::scheduleConnect(int64_t delayMs) {
    if (delayMs <= 0) {
        tell(self(), m_settings.connectTick, self());
    } else {
        tellAfter(self(), m_settings.connectTick, delayMs, self());
    }
}

void BatchForwarder::accept(const ActorRef& contributor, std::string encoding) {
    m_lastTraffic = nowUs();
    m_active = true;
    if (m_state == State::Idle && !m_reconnectPending) {
        scheduleConnect(m_backoff.skew());
        m_reconnectPending = true;
    }
    m_queue.push_back(QueuedRecord{contributor, std::move(encoding)});

    // A negative limit never triggers: it compares as a huge unsigned number.
    const int32_t configured = m_queueLimit.current([this] { return getConfigIntOr(m_queueLimitKey, 500000); });
    const auto limit = static_cast<uint64_t>(static_cast<int64_t>(configured));
    if (m_queue.size() <= limit) {
        if (!m_sendScheduled) {
            tellAfter(self(), m_settings.sendTick, configMs(".send-period-ms", 60000), self());
            m_sendScheduled = true;
        }
        return;
    }
    logEvent(Event::QueueFull, 0, 0);
    tell(self(), m_settings.sendTick, self());
    if (overflowMarksSendScheduled()) m_sendScheduled = true;
}

void BatchForwarder::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == m_settings.sendTick) {
        sendBatch();
        m_sendScheduled = false;
    } else if (message == m_settings.connectTick) {
        logEvent(Event::Connecting, 0, 0);
        tryConnect();
        m_reconnectPending = false;
    } else if (message == m_settings.timeoutTick) {
        checkInactivity();
        tellAfter(self(), m_settings.timeoutTick, configMs(".websocket-timeout-interval-ms", 600000), self());
    } else if (message == frameCompressedTick()) {
        writeCompressed(false);
    } else if (message == Message::Ack) {
        // Writes are not resent, so their acknowledgements carry nothing.
    } else {
        receiveOtherTick(message);
    }
}

void BatchForwarder::receiveOtherTick(std::shared_ptr<Message const> const&) { unhandled(); }

void BatchForwarder::logEvent(Event, uint64_t, uint64_t) {}

std::vector<std::pair<ActorRef, MessagePtr>> BatchForwarder::frameReports(const Contributions&, uint64_t, uint64_t) {
    return {};
}

// Each frame is one gzip member of whole records, so the cluster can take
// every frame alone; a batch larger than the frame limit becomes several.
// The records move into their frames. A frame of one block is compressed
// here; a larger one on the compression workers, in blocks side by side.
void BatchForwarder::sendBatch() {
    if (m_queue.empty()) {
        logEvent(Event::EmptyBatch, 0, 0);
        return;
    }
    // One batch in compression at a time: until it has left, the next waits
    // in the queue, whose limit bounds it. Frames being compressed count
    // against no limit, so workers slower than the intake would otherwise
    // gather them without end.
    writeCompressed(false);
    if (!m_compressing.empty()) return;
    int64_t maxFrame = getConfigIntOr(m_settings.keyPrefix + ".max-frame-bytes", kDefaultMaxFrameBytes);
    if (maxFrame <= 0) maxFrame = INT64_MAX;

    std::deque<QueuedRecord> batch;
    batch.swap(m_queue);
    const std::weak_ptr<CompressedSignal> signal = m_compressedSignal;
    while (!batch.empty()) {
        PendingFrame pending;
        pending.frame = std::make_shared<CompressingFrame>();
        uint64_t content = 0;  // with the length prefixes
        while (!batch.empty()) {
            QueuedRecord& record = batch.front();
            const uint64_t length = record.encoding.size();
            if (content > 0 && content + 4 + length > static_cast<uint64_t>(maxFrame)) break;
            Contribution& c = pending.contributions[record.contributor];
            c.records += 1;
            c.bytes += length;
            pending.uncompressed += length;  // encodings only, as reported to contributors
            content += 4 + length;
            pending.frame->add(std::move(record.encoding));
            batch.pop_front();
        }
        if (pending.frame->contentBytes() <= CompressingFrame::kBlockBytes) {
            pending.frame->compressHere();
        } else {
            pending.frame->start(CompressionWorkers::shared(), [signal] {
                if (auto to = signal.lock()) to->notify();
            });
        }
        m_compressing.push_back(std::move(pending));
    }
    writeCompressed(false);
}

void BatchForwarder::writeCompressed(bool wait) {
    while (!m_compressing.empty()) {
        if (!m_compressing.front().frame->ready()) {
            if (!wait) return;
            BlockingSection blocking;
            m_compressing.front().frame->await();
        }
        PendingFrame pending = std::move(m_compressing.front());
        m_compressing.pop_front();
        writeFrame(pending.frame->take(), pending.contributions, pending.uncompressed);
    }
}

void BatchForwarder::writeFrame(std::string frame, const Contributions& contributions, uint64_t uncompressed) {
    const uint64_t compressed = frame.size();
    auto write = newMessage(Message::kInternalId);
    write->protocol.mutable_v1()->mutable_tcp_command()->set_write(std::move(frame));
    write->ackTo = self();
    const uint64_t size = writeCommandSize(compressed);
    auto reports = frameReports(contributions, compressed, uncompressed);

    if (m_state == State::Connected && m_webSocket) {
        logEvent(Event::Writing, size, 0);
        tell(m_webSocket, write, self());
        for (auto& [to, report] : reports) tell(to, report, self());
        return;
    }
    logEvent(Event::Buffering, size, 0);
    m_bufferedBytes += size;
    m_frames.push_back(BufferedFrame{write, size, std::move(reports)});
    uint64_t droppedFrames = 0;
    uint64_t droppedBytes = 0;
    const auto limit = static_cast<uint64_t>(std::max<int64_t>(0, bufferLimit()));
    while (!m_frames.empty() && m_bufferedBytes > limit) {
        m_bufferedBytes -= m_frames.front().size;
        droppedBytes += m_frames.front().size;
        ++droppedFrames;
        m_frames.pop_front();
    }
    if (droppedFrames > 0) logEvent(Event::Overflow, droppedFrames, droppedBytes);
}

int64_t BatchForwarder::bufferLimit() const { return getConfigInt(m_settings.bufferLimitKey); }

void BatchForwarder::flushBuffered() {
    for (auto& frame : m_frames) {
        tell(m_webSocket, frame.write, self());
        for (auto& [to, report] : frame.reports) tell(to, report, self());
    }
    m_frames.clear();
    m_bufferedBytes = 0;
}

void BatchForwarder::tryConnect() {
    if (m_webSocket) {
        log(3, "tryConnect attempted when m_webSocket " + nameOf(m_webSocket) + " already exists");
        return;
    }
    if (!m_active) return;
    Target target = connectionTarget();
    if (target.uri.empty()) {
        log(3, "tryConnect attempted with no hostname set");
        // Back to idle, so that the next record schedules another attempt
        // once a configuration has supplied a host.
        m_state = State::Idle;
        return;
    }
    // https:// is TLS as much as wss://: only a plain scheme exposes the credential.
    const size_t schemeEnd = target.uri.find("://");
    const bool encrypted = schemeEnd != std::string::npos && isSecureScheme(target.uri.substr(0, schemeEnd));
    if (!target.user.empty() && !encrypted) {
        log(4, "The cluster credential goes over an unencrypted connection; configure a wss:// URI");
    }
    HttpRequest request;
    request.set_method(HttpRequest::METHOD_GET);
    request.set_uri(target.uri);
    request.set_protocol(HTTP_1_1);
    for (auto& [key, value] : target.headers) {
        StringStringPair* header = request.add_headers();
        header->set_key(key);
        header->set_value(value);
    }
    m_webSocket = actorOf(ActorProps::baseWebSocket(request, target.user, "", getConfigInt("WebSocket.ping-interval"),
                                                    getConfigInt("websocket.receive-timeout"), false, true, ""),
                          m_settings.webSocketName, currentDispatcher());
    watch(m_webSocket);
    m_state = State::Connecting;
}

void BatchForwarder::receive(int, const TcpEvent& event) {
    switch (event.msg_case()) {
        case TcpEvent::kConnected:
            if (!m_webSocket || sender() != m_webSocket) {
                // A child already told to end may still report its handshake.
                log(4, "connected event from " + nameOf(sender()) + ", which is not the current WebSocket");
                return;
            }
            onConnected();
            break;
        case TcpEvent::kConnectionClosed:
            log(6, "Websocket connection closed, attempting to reconnect.");
            if (m_webSocket) tell(m_webSocket, POISON_PILL, self());
            break;
        case TcpEvent::kCommandFailed:
            log(4, "tcp command failed: " + shortDebugString(event.command_failed(), 0));
            break;
        default:
            unhandled();
            break;
    }
}

void BatchForwarder::onConnected() {
    auto registration = newMessage(Message::kInternalId);
    registration->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_keep_open_on_peer_closed(
        false);
    tell(m_webSocket, registration, self());
    m_connectTime = nowUs();
    m_state = State::Connected;
    flushBuffered();
}

void BatchForwarder::receive(const AgentState& state) {
    switch (state.state()) {
        case AgentState::CONNECTED:
            m_coreConnected = true;
            break;
        case AgentState::DISCONNECTED:
            if (m_webSocket && m_active && m_coreConnected) {
                log(6, "Core websocket disconnected; assuming tenant cluster move; reconnecting websocket");
                tell(m_webSocket, POISON_PILL, self());
            }
            m_coreConnected = false;
            break;
        default:
            break;
    }
}

void BatchForwarder::restartConnection(const std::string& line) {
    if (!m_webSocket || !m_active) return;
    log(6, line);
    tell(m_webSocket, POISON_PILL, self());
}

void BatchForwarder::terminated() {
    if (!m_webSocket || sender() != m_webSocket) {
        terminatedOther();
        return;
    }
    m_webSocket.reset();
    if (!m_active || m_reconnectPending) return;

    const int64_t now = nowUs();
    const int64_t lasted = m_connectTime <= now ? (now - m_connectTime) / 1'000'000 : 0;
    if (lasted >= getConfigInt("websocket-connection-time.minimum")) {
        resetBackoff();
        scheduleConnect(0);
    } else {
        uint64_t delay = 0;
        try {
            delay = m_backoff.next();
        } catch (const ExponentialBackoffFailure&) {
            // A finite retry limit must not end a process-wide forwarder: the
            // records of every tenant go through it. Start over instead.
            log(3, "Reconnect attempts exhausted; starting the back-off over");
            resetBackoff();
            delay = m_backoff.next();
        }
        logRetry(delay, lasted, m_state == State::Connecting);
        scheduleConnect(static_cast<int64_t>(delay));
    }
    m_connectTime = INT64_MAX;
    m_reconnectPending = true;
    m_state = State::Connecting;
}

void BatchForwarder::terminatedOther() { log(6, "received poison pill from " + nameOf(sender())); }

void BatchForwarder::checkInactivity() {
    if (m_state != State::Connected) return;
    const int64_t timeoutMs = configMs(".websocket-timeout-ms", 3600000);
    if ((nowUs() - m_lastTraffic) / 1000 < timeoutMs) return;
    log(6, "Disconnecting; haven't received traffic in at least " + std::to_string(timeoutMs / 60000) + " minutes");
    disconnect();
}

void BatchForwarder::disconnect() {
    if (m_webSocket && m_state == State::Connected && (!m_queue.empty() || !m_compressing.empty())) {
        flushBuffered();
        if (!m_queue.empty()) sendBatch();
        writeCompressed(true);
    }
    m_queue.clear();
    if (m_webSocket) {
        unwatch(m_webSocket);
        tell(m_webSocket, POISON_PILL, self());
        m_webSocket.reset();
    }
    m_active = false;
    m_state = State::Idle;
}
