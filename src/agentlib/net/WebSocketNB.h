#pragma once
// A client WebSocket whose opening handshake never makes its owning actor
// wait: the TCP connect is started without waiting, and each later step runs
// when the select actor reports the socket ready. After the handshake the
// object is an ordinary WebSocket on Poco's frame implementation.
//
// Owner's loop, inside an actor's handler:
//   if (socket->connectNB(response)) -> connected
//   else wait for the select actor's reply (ops 0: time-out), then call again.
// Throws on failure; a 303 or 308 answer throws Poco::URIRedirection with
// the Location, and the owner builds a new object for it.
//
// Reading never waits: receiveFrame takes what the connection holds at the
// moment into an input buffer of its own and cuts a whole frame out of it,
// or reports that none is there yet; the owner then asks the select actor
// for readability. Bytes the TLS layer decrypted already, or frames behind
// the one handed out, make no socket readable: while frameWaiting() holds,
// read again before asking. The receive time-out is 0 after the handshake,
// so that the TLS layer's own wait for the rest of a record ends at once.
//
// One thread at a time: the caller serialises every use of a connected
// object (reads, writes, close frame) itself.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Exception.h>
#include <Poco/Types.h>

#include "agentlib/net/WebSocketFrameReader.h"

namespace Poco::Net {

class WebSocketImpl;

class WebSocketNB : public StreamSocket {
public:
    static const std::string WEBSOCKET_GUID;
    static const std::string WEBSOCKET_VERSION;

    enum FrameFlags { FRAME_FLAG_FIN = 0x80 };
    enum FrameOpcodes {
        FRAME_OP_CONT = 0x00,
        FRAME_OP_TEXT = 0x01,
        FRAME_OP_BINARY = 0x02,
        FRAME_OP_CLOSE = 0x08,
        FRAME_OP_PING = 0x09,
        FRAME_OP_PONG = 0x0a,
        FRAME_OP_SETRAW = 0x100,
    };

    // Applies the configured proxy to the session. The connect time-out
    // bounds the whole handshake, from name resolution to the end of the
    // server's answer; 0 or less means no limit. The session only names the
    // peer and carries the connection: the handshake connects it and writes
    // the request itself, so the session never opens a connection of its own.
    WebSocketNB(std::shared_ptr<HTTPClientSession> session, std::shared_ptr<HTTPRequest> request,
                int connectTimeoutMs);
    // A readiness request may still hold the handshake's socket: the
    // session, which would close it under the select actor, lets go of it
    // first, and the last reference closes it.
    ~WebSocketNB() override;
    WebSocketNB(const WebSocketNB&) = delete;
    WebSocketNB& operator=(const WebSocketNB&) = delete;

    // The next handshake step; true once, when the socket is a connected
    // WebSocket; false when a readiness request went to the select actor.
    bool connectNB(HTTPResponse& response);

    // receiveFrame's answer when no whole frame has arrived yet.
    static constexpr int kNoFrameYet = -2;

    // One frame whose first byte is `flags`; returns the payload bytes sent.
    // Waits as Poco's blocking frame writer does.
    int sendFrame(const void* buffer, int length, int flags);

    // Writing without waiting, for owners that must stay responsive while a
    // slow peer takes a large frame. queueFrame frames and masks a payload
    // behind the frames queued before it; writeQueued writes what the
    // connection takes at the moment (TLS records of at most 16 KiB, each
    // retried with the same bytes until the TLS layer took it) and returns
    // the bytes still queued. A failed write throws. Frames are counted as
    // they are queued and as they leave whole.
    void queueFrame(const void* buffer, std::size_t length, int flags);
    std::size_t writeQueued();
    std::size_t queuedBytes() const { return m_outBytes; }
    std::uint64_t framesQueued() const { return m_framesQueued; }
    std::uint64_t framesWritten() const { return m_framesWritten; }
    // The descriptor under the WebSocket layer (-1 before the handshake).
    int rawDescriptor() const;
    // True when the kernel takes a write of `bytes` (a few KiB at most) at
    // once: the socket reports room and no error. A false answer only means
    // that the write may have to wait.
    bool takesWriteNow(int bytes) const;
    // One whole data message (its fragments joined) or one control frame
    // from the bytes received so far, reading without waiting what the
    // connection holds; returns its payload length (0 with flags 0: the peer
    // closed; kNoFrameYet: nothing whole yet) and sets `flags` to the FIN and
    // opcode of its first frame. A frame the server may not send, or a
    // message larger than `length`, is answered with a close frame (1002 or
    // 1009) and throws WebSocketException; a failed read throws once the
    // whole frames before it were handed out.
    int receiveFrame(void* buffer, int length, int& flags);
    // True when the next receiveFrame may give something without the socket
    // becoming readable: a whole frame (or the end) waits in the input
    // buffer, or the last read stopped before the connection ran dry.
    bool frameWaiting(int length) const;
    // A close frame with the status in network order, then the message.
    void shutdown();
    void shutdown(Poco::UInt16 statusCode, const std::string& statusMessage);
    // Withdraws a handshake step's readiness request, if one may be pending,
    // on behalf of the current actor; the request holds the socket open
    // until the select actor let go of the descriptor.
    void withdrawReadiness();

    // Takes over only a WebSocket implementation.
    WebSocketNB& operator=(const Socket& socket);

    static std::string createKey();
    static std::string computeAccept(const std::string& key);
    // Checks a 101 answer and wraps the session's socket as a masking client.
    static WebSocketImpl* completeHandshake(HTTPClientSession& session, HTTPResponse& response,
                                            const std::string& key);

    int state() const { return m_state; }
    const std::string& key() const { return m_key; }
    // While the handshake runs, the session (null once it ended or redirected).
    const std::shared_ptr<HTTPClientSession>& session() const { return m_session; }

private:
    enum State { NotStarted = 0, Connecting = 1, RequestSent = 2, ResponseRead = 3 };

    void startConnect();
    void sendUpgradeRequest();
    bool readUpgradeResponse(HTTPResponse& response);
    // Reads the answer's header without blocking, byte by byte so that no
    // frame behind it is taken; true once it is complete.
    bool readResponseHead();
    // Milliseconds left of the handshake (-1: no limit); throws once none are.
    long long remainingMs() const;
    void startDeadline();
    void requestReadiness(int ops);
    bool throughProxy() const;
    // Ends the session without closing the socket it holds.
    void releaseSession();
    // Reads what the connection holds now into the input buffer, up to
    // `limit` bytes buffered, without waiting.
    void fill(size_t limit);
    const char* inboxData() const { return m_inbox.data() + m_inboxBegin; }
    size_t inboxSize() const { return m_inboxEnd - m_inboxBegin; }


    int m_state = NotStarted;
    std::shared_ptr<HTTPClientSession> m_session;
    std::shared_ptr<HTTPRequest> m_request;
    std::string m_key;
    int m_connectTimeoutMs;
    // The TCP socket under way; the session takes it over once connected.
    std::shared_ptr<StreamSocket> m_connecting;
    bool m_hasDeadline = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_head;
    // The connection under the WebSocket layer, which frames are read from.
    StreamSocket m_raw;
    WebSocketFrameReader m_frames;
    // Bytes received and not yet cut into frames: [m_inboxBegin, m_inboxEnd).
    std::vector<char> m_inbox;
    size_t m_inboxBegin = 0;
    size_t m_inboxEnd = 0;
    // The last read found the connection empty (no byte left in the kernel
    // or the TLS layer); false before the first read, which may find frames
    // that came with the 101.
    bool m_drained = false;
    // The stream ended; `m_readError` holds why, when it was a failure.
    bool m_ended = false;
    std::unique_ptr<Poco::Exception> m_readError;

    // Returns the bytes the connection took now (0: none without waiting).
    int writeNow(const char* data, int length);
    // Frames on their way out; the first may be partly written. Each keeps
    // its place in memory until it is gone: a TLS write that could not
    // finish is retried with the same bytes.
    std::deque<std::string> m_outbox;
    std::size_t m_outOffset = 0;
    std::size_t m_outBytes = 0;
    std::uint64_t m_framesQueued = 0;
    std::uint64_t m_framesWritten = 0;
    std::mt19937 m_maskKeys{std::random_device{}()};
};

} // namespace Poco::Net
