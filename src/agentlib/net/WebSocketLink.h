#pragma once
// The connection half that every WebSocket actor shares: the client session
// for a URI (TLS with the verifying context for https and wss), the
// non-blocking handshake, the frame writes, and the receivers' reading side.
// The actors and their receivers differ only in what they frame and how they
// react to what arrives.
//
// One TLS connection object may be used by one thread at a time, and the
// receiver reads on another dispatcher thread than the actor writes: every
// use of the connected socket (read, write, close frame) takes the link's
// turn. Reads never wait for the peer (the receiver asks the select actor
// for readability and then takes what is there), so the turn is held by a
// read only as long as copying the bytes takes; a reader that finds a write
// under way waits for it inside a blocking section.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

// Shared by the link's actor and its receiver.
using WebSocketTurn = std::mutex;

template <class S>
class WebSocketLink {
public:
    WebSocketLink() : m_turn(std::make_shared<WebSocketTurn>()) {}

    // A new socket for `uri` with `request`; the previous one is dropped.
    // `connectTimeoutMs` 0 or less: each handshake wait is unlimited.
    void open(const Poco::URI& uri, std::shared_ptr<Poco::Net::HTTPRequest> request, int connectTimeoutMs);

    // The next handshake step: true once, when connected (then the send
    // time-out of "websocket.send-timeout" applies). Throws as S::connectNB.
    bool step();

    // The status of the last handshake answer (0 before one was read).
    int lastStatus() const { return static_cast<int>(m_response.getStatus()); }

    // One frame, written as the connection takes it with the turn held only
    // for each piece, so that the receiver reads (the peer's confirmations
    // among it) while a large frame goes out. Frames queued before it go
    // first. Throws when the frame is not out within the send time-out
    // ("websocket.send-timeout"), counted for the whole write: a peer that
    // takes a few bytes now and then does not keep it alive.
    void sendFrame(const void* data, int length, int flags);
    // A ping carrying the counter in 4 little-endian bytes; the counter
    // rises only when the ping was written.
    void sendPing();

    // The same without waiting, for an actor that must stay responsive:
    // queue, then write what the connection takes now; true when nothing is
    // left. The counters tell which queued frames have gone out whole.
    void queueFrame(const void* data, std::size_t length, int flags);
    void queuePing();
    bool writeQueued();
    // What the first unfinished frame has left of the send time-out, in
    // milliseconds: -1 without a limit, 0 once it ran out. Its clock starts
    // when it became the first in line and is not restarted by progress.
    long long writeTimeLeftMs();
    std::uint64_t framesQueued() const { return m_socket ? m_socket->framesQueued() : 0; }
    std::uint64_t framesWritten() const { return m_socket ? m_socket->framesWritten() : 0; }
    std::size_t queuedBytes() const { return m_socket ? m_socket->queuedBytes() : 0; }
    // The close frame (1000) when connected; the link counts as closed after.
    void shutdown();
    // Drops the link's socket when its actor stops, withdrawing first a
    // handshake step's readiness request: the request holds the socket, so
    // the last holder closes the descriptor only after the select actor let
    // go of it, and the peer sees the end without waiting for the request's
    // time-out.
    void release();

    bool connected() const { return m_connected; }
    bool opened() const { return static_cast<bool>(m_socket); }
    uint32_t pingCount() const { return m_pingCount; }
    const std::shared_ptr<S>& socket() const { return m_socket; }
    const std::shared_ptr<WebSocketTurn>& turn() const { return m_turn; }

private:
    std::shared_ptr<S> m_socket;
    std::shared_ptr<WebSocketTurn> m_turn;
    Poco::Net::HTTPResponse m_response;
    uint32_t m_pingCount = 0;
    bool m_connected = false;
    int32_t m_sendTimeoutMs = 0;
    // The frame first in line and since when.
    std::uint64_t m_headFrame = ~std::uint64_t(0);
    std::chrono::steady_clock::time_point m_headSince;
    bool writeWithTurn();
};

// What one read of a frame gave.
enum class FrameRead {
    Frame,       // a message or control frame, in the buffer
    NoFrameYet,  // nothing whole has arrived; ask the select actor
    Closed,      // the peer ended the stream
    Failed,      // a refused frame (the close frame is out) or a failed read
};

// The reading side of a connected link, shared by the receivers: frames read
// with the link's turn held, and the one pending readiness request or
// self-told read pass at a time. Used from the receiver actor only.
template <class S>
class LinkReader {
public:
    LinkReader(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn)
        : m_socket(std::move(socket)), m_turn(std::move(turn)) {}

    // One frame into `buffer` of `capacity` bytes: its length and first
    // byte, or why there is none; `failure` says what failed.
    FrameRead read(char* buffer, int capacity, int& length, int& flags, std::string& failure);

    // Asks for the next read pass: told to itself at once while a frame may
    // be had without the socket becoming readable (decrypted by the TLS
    // layer, or buffered behind the last one), else a readiness request
    // (`timeoutMs` below 0: none) unless one is pending.
    void rearm(int capacity, long long timeoutMs);
    // Books a SelecterMessage that reached the receiver: true when it is
    // the receiver's own read pass, false for the select actor's reply.
    bool arrived();
    // When the receiver stops: a pending readiness request is withdrawn, so
    // that the select actor lets go of the descriptor at once, not at the
    // end of its current wait.
    void withdraw();

    const std::shared_ptr<S>& socket() const { return m_socket; }

private:
    std::shared_ptr<S> m_socket;
    std::shared_ptr<WebSocketTurn> m_turn;
    bool m_selectPending = false;
    bool m_passPending = false;
};

// True for "https" and "wss", in any case.
bool isSecureScheme(const std::string& scheme);

// A frame's first byte in lowercase hexadecimal ("82"), for log lines.
std::string frameFlagsText(int flags);

// The receive buffer of one link: "WebSocket.receive-buffer-kb" KiB, at
// least 1 KiB and at most 64 MiB.
int32_t webSocketReceiveBufferBytes();
