#pragma once
// What the two HTTP workers share: one client session to a device opened
// without waiting (the select actor reports the connect), the target, the
// connect wait, the limit on response bodies and the log texts of their
// failures.

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agentlib/actor/Actor.h"
#include "agentlib/proxy/ExchangeDeadline.h"

class HttpWorkerBase : public Actor {
public:
    // A response element that the reply's schema cannot carry.
    class BadResponse {
    public:
        BadResponse(std::string field, std::string value) : field(std::move(field)), value(std::move(value)) {}
        std::string field;
        std::string value;
    };
    [[noreturn]] static void throwBadResponse(const std::string& field, const std::string& value);

    static constexpr int64_t kDefaultConnectWaitMs = 60000;
    static constexpr int kRead = 1;
    static constexpr int kReadWrite = 3;
    static constexpr int kReadWriteException = 7;

protected:
    // Makes the session to m_host:m_port (plain when `tls` is null), with
    // keep-alive on and the configured proxy when `useProxy`.
    void createClient(Poco::Net::Context::Ptr tls, bool useProxy);
    // Starts the connect and asks the select actor for `ops` within the
    // connect wait. A host name is resolved inside a blocking section.
    void startConnect(int ops);
    // The same, but when the connect has already completed (a loopback or
    // very near device often answers within the connect call) nothing is
    // asked and true comes back: the caller goes on as at the select reply.
    bool startConnectOrReady(int ops);
    // At the select reply: connected and ready for blocking use, or the
    // failure's text (logged). `refused`: the connect itself failed, not the
    // TLS handshake or the proxy's tunnel after it.
    // `waiting`: the TLS handshake waits for the device; a select request
    // went out, and its reply calls completeConnect again.
    struct ConnectOutcome {
        bool connected;
        bool refused;
        std::string text;
        bool waiting = false;
    };
    ConnectOutcome completeConnect();
    // The body that follows `head`, within "HttpService.max-response-bytes".
    std::string readBody(const Poco::Net::HTTPResponse& head, bool headRequest);
    // "HttpService.max-response-bytes" (0 or less: no limit).
    static int64_t maxResponseBytes();

    // The request time-out from now on for the whole exchange on the
    // client's current socket.
    void armDeadline();
    // Ends the exchange's deadline; true when it had passed, in which case
    // the exchange failed for that reason whatever else it says.
    bool endDeadline();
    bool deadlinePassed() const { return m_deadline.passed(); }
    // The request time-out, or what is left of it while a deadline runs.
    int64_t requestWaitMs() const;

    std::string target() const { return m_host + ":" + std::to_string(m_port); }
    void logConnectTimedOut() const;
    void logConnectFailed(const std::string& text) const;
    void logRequestTimedOut() const;
    void logRequestFailed(const std::string& text) const;
    void logBadResponse(const BadResponse& bad) const;
    void logUnverifiedTls() const;

    std::shared_ptr<Poco::Net::HTTPClientSession> m_client;

private:
    // Starts the connect (a host name is resolved inside a blocking section).
    void beginConnect();

    // What is left of the connect wait, which also bounds the handshake.
    int64_t connectWaitLeftMs() const;

    // startConnectOrReady's poll found the connect done without an error.
    bool m_seenConnected = false;
    // Connected; the TLS handshake goes on at each select reply.
    bool m_handshaking = false;
    std::chrono::steady_clock::time_point m_connectStarted;
    ExchangeDeadline m_deadline;

protected:
    MessagePtr m_request;
    std::string m_host;
    Poco::UInt16 m_port = 0;
    int64_t m_connectWaitMs = kDefaultConnectWaitMs;
    // The deadline starts with the connect: the connect is part of the one
    // exchange of the session.
    bool m_connectInDeadline = false;
};

// The response's version text is one of the accepted spellings of 1.0 or 1.1.
enum class ResponseVersion { Http10, Http11, Other };
ResponseVersion responseVersionOf(const std::string& text);
