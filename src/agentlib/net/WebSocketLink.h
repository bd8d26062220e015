#pragma once
// The connection half that every WebSocket actor shares: the client session
// for a URI (TLS with the verifying context for https and wss), the
// non-blocking handshake, and the frame writes. The actors differ only in
// what they frame and how they react; this piece only connects and writes.
//
// One TLS connection object may be used by one thread at a time, and the
// receiver reads on another dispatcher thread than the actor writes: every
// use of the connected socket (read, write, available, close frame) takes the
// link's turn. A read that waits for the rest of a frame holds the turn for
// that time; a writer waits, inside a blocking section.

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

    // One frame, in a blocking section with the turn held. Throws on failure.
    void sendFrame(const void* data, int length, int flags);
    // A ping carrying the counter in 4 little-endian bytes; the counter
    // rises only when the ping was written.
    void sendPing();
    // The close frame (1000) when connected; the link counts as closed after.
    void shutdown();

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
};

// The reading side's access to a connected socket: every use with the
// link's turn held.
template <class S>
class TurnedSocket {
public:
    TurnedSocket(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn)
        : m_socket(std::move(socket)), m_turn(std::move(turn)) {}

    // Bytes the WebSocket or TLS layer holds (or the kernel, for plain TCP);
    // 0 when the socket cannot say (the next read reports what is wrong).
    int buffered();
    // One frame: its payload length (0 or less: the peer closed) and its first byte.
    int receiveFrame(void* buffer, int length, int& flags);
    // Frames already decrypted by the TLS layer, or buffered behind the last
    // one, never make the socket readable: while bytes wait, the current
    // actor tells itself a READ reply instead (once, while `nudgePending`).
    // True when bytes wait; the caller asks the select actor otherwise.
    bool nudgeIfBuffered(bool& nudgePending);

    const std::shared_ptr<S>& socket() const { return m_socket; }

private:
    std::shared_ptr<S> m_socket;
    std::shared_ptr<WebSocketTurn> m_turn;
};

// True for "https" and "wss", in any case.
bool isSecureScheme(const std::string& scheme);

// A client session for the URI's host and port: TLS with the verifying
// context for "https" and "wss", plain HTTP otherwise.
std::shared_ptr<Poco::Net::HTTPClientSession> makeClientSession(const Poco::URI& uri);

// A frame's first byte in lowercase hexadecimal ("82"), for log lines.
std::string frameFlagsText(int flags);

// The receive buffer of one link: "WebSocket.receive-buffer-kb" KiB, at
// least 1 KiB and at most 64 MiB.
int32_t webSocketReceiveBufferBytes();
