#pragma once
// One routed v2 HTTP(S) request of the agent-control channel: connect to the
// device without waiting, send the request, wait for the answer through the
// select actor, read it within what is left of the request time-out (which
// bounds the whole exchange), answer the agent-control actor with one
// `response` carrying the request's routing, or with one `http_exception`
// when the request fails; then stop.

#include <Poco/Net/HTTPRequest.h>

#include "agent/v2/http.pb.h"
#include "agentlib/proxy/HttpWorkerBase.h"

class HttpV2Worker : public HttpWorkerBase {
public:
    using Actor::receive;

    static Props props();

    void receive(const agent::v2::CloudContext& ctx, const agent::v2::HttpMsg& message) override;
    void receive(const SelecterMessage& reply) override;

    // The method text, or null for a method this system does not send.
    static const char* pocoMethod(agentctrl::type::v1::HttpMethod method);
    // Headers from `multi_headers` when it has any, else from the map; then
    // Content-Length, always.
    static void setHeaders(const agent::v2::HttpRequest& request, Poco::Net::HTTPRequest& out);

private:
    void setUp(const agent::v2::HttpRequest& request);
    // Sends the request and asks the select actor for the answer's bytes as
    // they come.
    void sendRequest(const agent::v2::HttpRequest& request);
    std::shared_ptr<Message> responseFrom(const Poco::Net::HTTPResponse& head) override;
    void responseComplete(std::shared_ptr<Message> reply) override;
    void exchangeFailed(const std::string& text, bool timedOut) override;
    void toHttpResponse(const Poco::Net::HTTPResponse& head, agent::v2::HttpResponse& response, bool headRequest);
    const agent::v2::HttpRequest& keptRequest() const;
    // Answers with `http_exception` and stops.
    void stopOnError(agent::v2::HttpException_Type type, const std::string& text);
    std::shared_ptr<Message> newReply() const;

    agent::v2::CloudContext m_context;
    ActorRef m_replyTo;
    bool m_done = false;
};
