#pragma once
// The fixture of the HTTP proxy tests: a running actor system with the select
// front, the proxy hooks registered, an inbox actor standing in for the agent
// (or for the agent-control channel), and builders of the cloud's requests.

#include <source_location>
#include <string>

#include "agent/v1/http.pb.h"
#include "agent/v2/http.pb.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/proxy/HttpService.h"
#include "agentlib/proxy/ProxyServiceProps.h"
#include "net/TcpSessionTestSupport.h"
#include "proxy/HttpTestPeers.h"

// A whole response a stand-in server answers with.
inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

inline bool isHttpResponse(const Message& m) { return m.v1().http_message().has_response(); }
inline bool isHttpException(const Message& m) { return m.v1().has_http_exception(); }
inline bool isV1Report(const Message& m) { return m.v1().has_http_message() || m.v1().has_http_exception() || m.v1().has_tcp_event(); }
inline bool isV2Http(const Message& m) { return m.protocol.has_v2() && m.protocol.v2().has_http(); }

inline std::string localUrl(int port, const std::string& path, const std::string& scheme = "http",
                            const std::string& host = "127.0.0.1") {
    return scheme + "://" + host + ":" + std::to_string(port) + path;
}

inline HttpRequest v1Request(const std::string& uri, HttpRequest::Method method = HttpRequest::METHOD_GET) {
    HttpRequest request;
    request.set_method(method);
    request.set_uri(uri);
    request.set_protocol(HTTP_1_1);
    return request;
}

inline void addHeader(HttpRequest& request, const std::string& key, const std::string& value) {
    StringStringPair* pair = request.add_headers();
    pair->set_key(key);
    pair->set_value(value);
}

inline std::shared_ptr<Message> requestSession(int id, const HttpRequest& request) {
    auto message = newMessage(HttpService::kEndpointId);
    HttpCreateRequestSession* create =
        message->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_request_session();
    create->set_create_for(id);
    *create->mutable_request() = request;
    return message;
}

inline HttpCreateRequestSession& createOf(const std::shared_ptr<Message>& message) {
    return *message->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_request_session();
}

inline std::shared_ptr<Message> connectionSession(int id, int port, bool tls = false) {
    auto message = newMessage(HttpService::kEndpointId);
    HttpCreateConnectionSession* create =
        message->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_connection_session();
    create->set_create_for(id);
    *create->mutable_request()->mutable_remote_address() = loopback(port);
    create->mutable_request()->set_ssl_encryption(tls);
    return message;
}

inline std::shared_ptr<Message> connectionRequest(int id, const HttpRequest& request) {
    auto message = newMessage(id);
    *message->protocol.mutable_v1()->mutable_http_message()->mutable_request() = request;
    return message;
}

// A routed v2 request as the agent-control channel hands it on.
inline std::shared_ptr<Message> routedRequest(const agent::v2::HttpRequest& request, const std::string& conn = "c1",
                                              const std::string& requestId = "r1") {
    auto message = std::make_shared<Message>(Message::kInternalId);
    message->ctx.mutable_routing()->set_conn_id(conn);
    message->ctx.mutable_routing()->set_request_id(requestId);
    *message->protocol.mutable_v2()->mutable_http()->mutable_request() = request;
    return message;
}

inline agent::v2::HttpRequest v2Request(const std::string& url,
                                        agentctrl::type::v1::HttpMethod method = agentctrl::type::v1::HTTP_METHOD_GET) {
    agent::v2::HttpRequest request;
    request.set_url(url);
    request.set_method(method);
    request.set_version(agentctrl::type::v1::HTTP_VERSION_1_1);
    return request;
}

// The header value of a v1 response, or "" when absent.
inline std::string headerOf(const HttpResponse& response, const std::string& key) {
    for (const auto& pair : response.headers()) {
        if (pair.key() == key) return pair.value();
    }
    return std::string();
}

class HttpProxyTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        registerProxyServiceProps();
        m_agent = inboxActor("Agent", m_inbox);
    }
    void TearDown() override {
        m_services.clear();
        m_agent.reset();
        SessionTest::TearDown();
    }

    // The agent's instance; registers -7 with its parent first.
    ActorRef startService(const std::string& name = "HttpService", std::source_location where = std::source_location::current()) {
        ActorRef service = Actor::actorOf(HttpService::props(), m_agent, name, defaultDispatcher());
        m_inbox->take(isAddEndpoint(HttpService::kEndpointId), where);
        m_services.push_back(service);
        return service;
    }

    // Sends a creating request to the service and returns the session's
    // first report (after its registration).
    Received firstReport(const ActorRef& service, const std::shared_ptr<Message>& request, int id, std::source_location where = std::source_location::current()) {
        send(service, request, m_agent);
        m_inbox->take(isAddEndpoint(id), where);
        return m_inbox->take([id](const Message& m) { return m.id == id && isV1Report(m); }, where);
    }

    // One request session to completion: its one report.
    Received runRequest(const HttpRequest& request, int id = 42) {
        ActorRef service = m_services.empty() ? startService() : m_services.front();
        return firstReport(service, requestSession(id, request), id);
    }
    Received runRequest(const std::shared_ptr<Message>& request, int id) {
        ActorRef service = m_services.empty() ? startService() : m_services.front();
        return firstReport(service, request, id);
    }

    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    std::vector<ActorRef> m_services;
    ActorRef m_agent;
};
