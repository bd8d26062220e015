#pragma once
// HTTP and HTTPS client sessions whose first connection is opened without
// waiting: the connect (to the device, or to the configured proxy) is only
// started, the owner waits for the socket through the select actor, and then
// finishes the connection and uses the session blocking, as Poco's own
// session. A TLS session's handshake goes step by step through the select
// actor too, and so does, through a proxy, the proxy's answer to the tunnel
// request, so a device or proxy that answers slowly holds no thread. Later reconnects of the library (keep-alive expiry, a response
// that ruled out persistence) stay Poco's blocking ones.
//
// The sessions also give the body reader raw access to the bytes that follow
// a response head, so that bodies are read with a size limit and a truncated
// or malformed body is an error instead of a short body.

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>

#include <ios>
#include <memory>
#include <string>

class NonBlockingConnect {
public:
    virtual ~NonBlockingConnect() = default;

    // Starts the connect; throws Poco::Exception when the name does not
    // resolve or the connect fails at once. pocoSockfd(session) is then the
    // socket to wait for.
    virtual void startConnect() = 0;
    // After the select actor reported the socket: the socket's pending error
    // (0: connected). On success the socket is blocking again and, for HTTPS
    // through a proxy, the tunnel has been asked for.
    // `seenConnected`: a poll already found the socket writable without an
    // error, so the pending error is not read again.
    virtual int finishConnect(bool seenConnected) = 0;
    // After finishConnect, for a TLS session: one step of the proxy's answer
    // to the tunnel request (through a proxy) and of the handshake, without
    // waiting. 0 once it is done (and, when verifying, the certificate found
    // issued for the host); otherwise the readiness to wait for (kWaitRead,
    // kWaitWrite) before the next step. Throws when the proxy refuses the
    // tunnel or the handshake fails. Plain sessions answer 0.
    static constexpr int kWaitRead = 1;
    static constexpr int kWaitWrite = 2;
    virtual int handshakeStep() { return 0; }

    // Bytes after the response head: up to `length`, 0 at the end of the
    // connection. Throws on socket errors and time-outs.
    virtual int readSome(char* buffer, std::streamsize length) = 0;
    // One byte, or -1 at the end of the connection.
    virtual int readByte() = 0;

    // True while the connection can carry another request: the socket is
    // open and the server has neither closed it nor sent bytes unasked.
    virtual bool usableWhileIdle() = 0;
    // True when the next request first makes a new connection, blocking (the
    // library's keep-alive expiry, or a response that ruled out persistence).
    virtual bool connectsFirst() = 0;

    // True when a whole response head, not an interim 1xx one, already waits
    // on a plain connection: reading it cannot block. Always false for TLS,
    // whose socket bytes say nothing of whole records.
    virtual bool headArrived() = 0;
    // With marking on, a read that finds nothing waiting marks the
    // dispatcher thread blocked for its wait (for callers that do not hold a
    // blocking section themselves); off by default.
    virtual void markWaits(bool on) = 0;

    // Staged reading: the response is gathered from the socket as it comes,
    // without waiting, and the reads above take it from the stage. A read
    // that runs out of staged bytes before the connection ended throws
    // NeedMoreBytes, and the caller tries the whole response again once more
    // has come; a device that sends slowly then holds no thread.
    struct NeedMoreBytes {};
    // Staging on, with an empty stage.
    // Sources without a socket of their own (test doubles) stage nothing.
    virtual void beginStaged() {}
    // Moves what the connection holds now onto the stage, up to `maxBytes`,
    // without waiting (the first part of a TLS record whose rest is still on
    // its way stays in the TLS layer). False when nothing came.
    virtual bool stageAvailable(size_t) { return false; }
    // The connection ended (or failed) after the staged bytes.
    virtual bool stagedEnded() const { return false; }
    // The last stageAvailable stopped at `maxBytes`: more may be waiting
    // where no readiness shows (decrypted already in the TLS layer), so the
    // next round comes without waiting for the socket.
    virtual bool moreToStage() const { return false; }
    virtual const std::string& staged() const {
        static const std::string kNone;
        return kNone;
    }
    // Room on the stage for `bytes` in all, once the response says how
    // long it is: a large body then lands in its pages once, not again at
    // each doubling of the stage.
    virtual void reserveStaged(size_t) {}
    // When exactly `length` staged bytes are left unread, hands them over as
    // `body` without copying them to fresh memory, and the stage is read to
    // its end; false otherwise (nothing changes then).
    virtual bool takeStagedRest(size_t, std::string&) { return false; }
    // Reads start again at the first staged byte.
    virtual void rewindStaged() {}
    // Where the next staged read starts.
    virtual size_t stagedOffset() const { return 0; }
    // Staging off. Staged bytes no read took stay: the connection then
    // carries no further request.
    virtual void endStaged() {}
};

// Marks the connection's waits for the length of a scope when `on`.
class MarkedWaits {
public:
    MarkedWaits(NonBlockingConnect& connection, bool on) : m_connection(connection), m_on(on) {
        if (m_on) m_connection.markWaits(true);
    }
    ~MarkedWaits() {
        if (m_on) m_connection.markWaits(false);
    }
    MarkedWaits(const MarkedWaits&) = delete;
    MarkedWaits& operator=(const MarkedWaits&) = delete;

private:
    NonBlockingConnect& m_connection;
    bool m_on;
};

// A plain session when `tls` is null, else an HTTPS session on that context;
// the TLS peer name (SNI and the certificate's name check) is `host`.
std::shared_ptr<Poco::Net::HTTPClientSession> makeNbClientSession(const std::string& host, Poco::UInt16 port,
                                                                  Poco::Net::Context::Ptr tls);

// The non-blocking side of a session made by makeNbClientSession.
NonBlockingConnect& nonBlocking(Poco::Net::HTTPClientSession& session);
