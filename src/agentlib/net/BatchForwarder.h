#pragma once
// The base of the process-wide forwarders that carry records to a cluster
// over a WebSocket of their own (flow datagrams, syslog messages). It keeps
// what both do alike:
//   - intake: each record is queued as its encoding, with the actor that
//     contributed it; the first record of a quiet forwarder schedules a
//     connection after the back-off's skew;
//   - batching: once per send period (or at once above the queue limit) the
//     queue becomes frames, each one gzip member of records behind a 4-byte
//     big-endian length, cut so that no frame's content exceeds
//     "<prefix>.max-frame-bytes" (a frame holds at least one record). The
//     frames are compressed on the process's compression workers, a large
//     one in blocks side by side, while the forwarder goes on taking
//     records; each is written (or buffered) once it and every frame cut
//     before it are compressed, so frames leave in the order of their
//     records;
//   - buffering: frames made while not connected wait, bounded in bytes,
//     the oldest dropped first, and go out right after the next register;
//   - the connection cycle: a child WebSocket per attempt, back-off on short
//     connections, an immediate retry after a long one, hang-up after a quiet
//     time, a reconnect when the agent's cloud link drops.
// A subclass gives the names, the target of each attempt, the credential,
// what to tell contributors after each written frame and its own log lines.
//
// The base handles TcpEvent, AgentState, AgentProtobuf (ignored), its three
// ticks, Message::Ack (ignored) and terminated; a subclass that handles more
// singletons overrides receiveOtherTick.

#include <cstdint>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/core/ExponentialBackoff.h"
#include "agentlib/core/SettingsCache.h"
#include "agentlib/net/CompressingFrame.h"

class BatchForwarder : public Actor {
public:
    using Actor::receive;

    struct Settings {
        // Keys "<keyPrefix>.send-period-ms", ".max-queue-count",
        // ".websocket-timeout-ms", ".websocket-timeout-interval-ms" and
        // ".max-frame-bytes".
        std::string keyPrefix;
        // The limit of the buffered frames' bytes.
        std::string bufferLimitKey;
        // The child's name; its disable switch is "<name>.disable".
        std::string webSocketName;
        MessagePtr sendTick;
        MessagePtr connectTick;
        MessagePtr timeoutTick;
    };

    // What one connection attempt uses. An empty uri: no attempt.
    struct Target {
        std::string uri;
        std::string user;  // the Basic credential's user (the signed token); may be empty
        std::vector<std::pair<std::string, std::string>> headers;
    };

    // Records and bytes of encodings one contributor had in one frame.
    struct Contribution {
        uint64_t records = 0;
        uint64_t bytes = 0;
    };
    using Contributions = std::map<ActorRef, Contribution>;

    // What the batch and the connection cycle report through logEvent.
    enum class Event {
        QueueFull,     // a record found the queue above its limit
        EmptyBatch,    // a send tick found nothing queued
        Writing,       // a: the write command's encoded size
        Buffering,     // a: the write command's encoded size
        Overflow,      // a: frames dropped, b: their bytes
        Connecting,    // a connection tick is handled
    };

    enum class State { Idle, Connecting, Connected };

    // Microseconds since the Unix epoch; tests replace it (nullptr restores).
    using Clock = int64_t (*)();
    static void setClockForTesting(Clock clock);
    static int64_t nowUs();

    explicit BatchForwarder(Settings settings);

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const TcpEvent& event) override;
    void receive(const AgentState& state) override;
    void receive(const AgentProtobuf&) override {}
    void terminated() override;

    // The encoded size of a write command carrying `frameBytes` bytes: the
    // frame, one tag byte and the varint of its length.
    static uint64_t writeCommandSize(uint64_t frameBytes);

protected:
    // Queues one record's encoding; `contributor` may be empty.
    void accept(const ActorRef& contributor, std::string encoding);

    // Asks the current child to end (a host or token change); the reconnect
    // follows from its end. Nothing happens without a child or while
    // inactive. Logs `line` at level 6 first.
    void restartConnection(const std::string& line);

    State state() const { return m_state; }
    bool active() const { return m_active; }
    const ActorRef& webSocket() const { return m_webSocket; }
    size_t queued() const { return m_queue.size(); }
    uint64_t bufferedBytes() const { return m_bufferedBytes; }
    size_t bufferedFrames() const { return m_frames.size(); }
    size_t compressingFrames() const { return m_compressing.size(); }

    // Hooks.
    virtual Target connectionTarget() = 0;
    // Messages to tell, each to its actor, after a frame went out.
    virtual std::vector<std::pair<ActorRef, MessagePtr>> frameReports(const Contributions& contributions,
                                                                       uint64_t compressedBytes,
                                                                       uint64_t uncompressedBytes);
    // A connection that never came up (neverConnected) or lasted too short.
    virtual void logRetry(uint64_t delayMs, int64_t lastedSeconds, bool neverConnected) = 0;
    virtual void logEvent(Event event, uint64_t a, uint64_t b);
    virtual void receiveOtherTick(std::shared_ptr<Message const> const& message);
    // The end of a watched actor other than the current child.
    virtual void terminatedOther();
    // The forwarder tells itself that the send tick is on its way after a
    // queue overflow (flow) or leaves the scheduled flag alone (syslog).
    virtual bool overflowMarksSendScheduled() const { return true; }
    // The limit of the buffered frames' bytes; by default the value of
    // Settings::bufferLimitKey.
    virtual int64_t bufferLimit() const;

private:
    struct QueuedRecord {
        ActorRef contributor;
        std::string encoding;
    };
    struct BufferedFrame {
        MessagePtr write;
        uint64_t size = 0;
        std::vector<std::pair<ActorRef, MessagePtr>> reports;
    };
    struct PendingFrame {
        std::shared_ptr<CompressingFrame> frame;
        Contributions contributions;
        uint64_t uncompressed = 0;
    };
    // Where the compression workers report a finished frame: the forwarder,
    // until it stops.
    struct CompressedSignal;

    void resetBackoff();
    void sendBatch();
    // Writes the compressed frames at the front of the order; with `wait`,
    // every frame, waiting for those still compressing.
    void writeCompressed(bool wait);
    void writeFrame(std::string frame, const Contributions& contributions, uint64_t uncompressed);
    void tryConnect();
    void onConnected();
    void flushBuffered();
    void checkInactivity();
    void disconnect();
    void scheduleConnect(int64_t delayMs);
    int64_t configMs(const char* suffix, int32_t fallback) const;

    Settings m_settings;
    // Read for every record: the key made once, the value parsed once per
    // configuration generation.
    const std::string m_queueLimitKey;
    SettingsCache<int32_t> m_queueLimit;
    ActorRef m_webSocket;
    std::deque<QueuedRecord> m_queue;
    std::deque<BufferedFrame> m_frames;
    std::deque<PendingFrame> m_compressing;
    std::shared_ptr<CompressedSignal> m_compressedSignal;
    uint64_t m_bufferedBytes = 0;
    int64_t m_connectTime = INT64_MAX;
    ExponentialBackoff m_backoff;
    bool m_sendScheduled = false;
    bool m_active = true;
    bool m_reconnectPending = false;
    bool m_coreConnected = false;
    State m_state = State::Idle;
    int64_t m_lastTraffic;
};
