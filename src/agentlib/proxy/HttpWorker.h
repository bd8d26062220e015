#pragma once
// The HTTP work of one v1 session: one request and its response for a request
// session, or a persistent connection that carries the cloud's requests one
// at a time for a connection session. Every outcome is reported under the
// session id in the name of the parent (the session), straight to the actor
// that sent the creating request: a relay through the session would be one
// more hand-off between threads per response. Before any creating request,
// reports go to the parent itself. After a failure report the worker stops.
// It never retries, follows redirects or pools connections.

#include <Poco/Net/HTTPRequest.h>

#include <atomic>

#include "agent/v1/http.pb.h"
#include "agent/v1/tcp.pb.h"
#include "agentlib/proxy/HttpWorkerBase.h"

class HttpWorker : public HttpWorkerBase {
public:
    using Actor::receive;

    static Props props();

    void receive(int id, const TcpCommand& command) override;
    void receive(int id, const HttpProxyControl& control) override;
    void receive(int id, const HttpMessage& message) override;
    void receive(const SelecterMessage& reply) override;

    // Splits a Content-Type value into media type and parameters; throws
    // BadResponse ("content-type", value) for a parameter without "=".
    static void parseContentType(const std::string& value, HttpContentType& contentType);

private:
    void setUpRequestSession(const HttpCreateRequestSession& create);
    void setUpConnectionSession(const HttpCreateConnectionSession& create);
    // The connect's outcome: `ops` 0 when the wait for it ran out.
    void connectAnswered(int ops);
    void connectionReady();
    // Sends the request and asks the select actor for its response, so that
    // no dispatcher thread waits for the device; responseReady reads it.
    void executeRequest(const HttpRequest& request);
    void sendRequest(const HttpRequest& request, const std::string& method);
    // Waits a few tens of microseconds on the worker's own thread for a near
    // device's response; true when it came.
    bool awaitResponseBriefly();
    std::shared_ptr<Message> responseFrom(const Poco::Net::HTTPResponse& head) override;
    void responseComplete(std::shared_ptr<Message> reply) override;
    void exchangeFailed(const std::string& text, bool timedOut) override;
    void afterExchange();
    // The request's method and version, or an error text for the cloud.
    std::string unsupportedIn(const HttpRequest& request) const;
    void buildRequest(const HttpRequest& request, Poco::Net::HTTPRequest& out) const;
    void toHttpResponse(const Poco::Net::HTTPResponse& head, HttpResponse& response, bool headRequest);
    void applySettings(const HttpClientConnectionSettings& settings);
    void sendException(const std::string& text);
    void connectionFailed();
    bool checkConnection();
    // True when a connection session's message can be served now; otherwise
    // it was kept until the connection stands, or refused.
    bool readyForTraffic();
    void replayHeld();
    void reportClosed(int id, TcpConnectionClosed::Reason reason);
    void report(std::shared_ptr<Message> message);
    void stop();
    bool isRequestSession() const;

    int32_t m_sessionId = 0;
    // The sender of the creating request; the latest one when repeated.
    ActorRef m_replyTo;
    bool m_fetchHeadOnly = false;
    bool m_connected = false;
    bool m_stopping = false;
    // The last response said the server closes the connection after it.
    bool m_serverCloses = false;
    // A connection session's requests still to be sent without a brief
    // wait for their response, after one that did not come within it
    // (atomic only to be counted like the request sessions' shared count).
    std::atomic<int> m_briefWaitsSkipped{0};
    // Requests and commands of a connection session that came before its
    // connection stood, or while a response was awaited; handled, in
    // order, once the connection is free.
    std::vector<MessagePtr> m_held;
};
