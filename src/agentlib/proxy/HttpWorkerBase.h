#pragma once
// What the two HTTP workers share: one client session to a device opened
// without waiting (the select actor reports the connect), the target, the
// connect wait, the response read as it comes through the select actor
// within the exchange's deadline, the limit on response bodies, and the log
// texts of their failures. Each worker says how a response and a failure are
// answered.

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <cstdint>
#include <functional>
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
    // The body that follows `head`, within "HttpService.max-response-bytes";
    // its share of "HttpService.max-response-bytes-total" goes with the
    // reply responseFrom builds, until the reply has left for the cloud.
    std::string readBody(const Poco::Net::HTTPResponse& head, bool headRequest);

    // The request is out: its response is gathered from now on as it comes,
    // staged, without a thread waiting for the device. The caller then asks
    // for its bytes (awaitResponseBytes), or calls responseReady(true) when
    // it knows some are there.
    void beginResponse(bool headRequest);
    // Asks the select actor for the response's next bytes, within what is
    // left of the exchange.
    void awaitResponseBytes();
    // A select reply while a response is awaited (`readable` false: the wait
    // ran out). Takes what came, and answers once the response is whole
    // (responseFrom, then responseComplete) or has failed (exchangeFailed);
    // otherwise waits for more.
    void responseReady(bool readable);
    bool awaitingResponse() const { return m_awaitingResponse; }
    bool headRequest() const { return m_headRequest; }

    // Runs one step of the exchange; a failure is answered here (and ends
    // the worker). False when it failed.
    bool exchangeStep(const std::function<void()>& step);
    // The request time-out ended the exchange: logged and answered.
    void exchangeTimedOut();

    // The worker's answer built from a whole response head, its body read
    // through readBody. Throws BadResponse for what the answer cannot carry.
    virtual std::shared_ptr<Message> responseFrom(const Poco::Net::HTTPResponse& head) = 0;
    // The whole response has been read (the deadline has ended): `reply` is
    // what responseFrom built.
    virtual void responseComplete(std::shared_ptr<Message> reply) = 0;
    // Answers a failed exchange with `text` and stops; `timedOut` when the
    // request time-out ended it.
    virtual void exchangeFailed(const std::string& text, bool timedOut) = 0;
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

    void stageNextRound();
    // One try at the whole response from the staged bytes: true with
    // `reply` filled when all of it is there.
    bool tryResponse(std::shared_ptr<Message>& reply);
    // After a try that found the response incomplete: whether the bytes
    // staged since make another try worth its cost (a large body is not
    // parsed again for each block that comes).
    bool worthTrying() const;
    void noteBodyFraming(const Poco::Net::HTTPResponse& head);

    // A request is out and its response not yet read.
    bool m_awaitingResponse = false;
    bool m_headRequest = false;
    // What the staged response's head said of its body, once it was read:
    // how to tell that the body is all there without parsing it again.
    enum class BodyFraming { Unknown, Length, Chunked, UntilClose };
    BodyFraming m_bodyFraming = BodyFraming::Unknown;
    size_t m_headBytes = 0;
    uint64_t m_contentLength = 0;

    // The share of the body readBody read last, until it goes with the reply.
    std::shared_ptr<const void> m_bodyShare;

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
