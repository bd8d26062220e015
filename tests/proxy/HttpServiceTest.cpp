// The HTTP service's v1 queue and v2 road, the canary, and the HTTP manager.
// An inbox actor plays the agent (v1) or the agent-control channel (v2): it
// is the service's parent and records what the service and its sessions and
// workers send it.

#include <source_location>
#include <gtest/gtest.h>

#include "agentlib/schemas/DebugString.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/proxy/HttpManagerBase.h"
#include "agentlib/proxy/HttpV2Worker.h"
#include "proxy/HttpTestSupport.h"

namespace {

using agentctrl::type::v1::HttpMethod;


class HttpServiceTest : public HttpProxyTest {
protected:
    // The routed road: the service as the agent-control actor's child.
    Received routed(const std::shared_ptr<Message>& request, std::source_location where = std::source_location::current()) {
        ActorRef service = m_services.empty() ? startService("AgentControl_HttpService") : m_services.front();
        send(service, request, m_agent);
        return m_inbox->take(isV2Http, where);
    }
    static const agent::v2::HttpMsg& httpOf(const Received& r) { return r.message->protocol.v2().http(); }
};

// ------------------------------------------------------------------ v1 queue

TEST_F(HttpServiceTest, SessionsOverTheLimitWaitUntilOneEnds) {
    setKey("HttpService.max-simultaneous-sessions", "2");
    CannedServer server({kOk}, false);
    ActorRef service = startService();
    std::vector<ActorRef> sessions;
    for (int id = 1; id <= 2; ++id) {
        Received connected = firstReport(service, connectionSession(id, server.port()), id);
        ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
        sessions.push_back(connected.sender);
    }
    send(service, connectionSession(3, server.port()), m_agent);
    // The service answers a canary after the request before it.
    auto ping = std::make_shared<Message>(Message::kInternalId);
    ping->protocol.mutable_v2()->mutable_http()->mutable_canary_ping()->set_sequence(1);
    send(service, ping, m_agent);
    ASSERT_TRUE(m_inbox->take(isV2Http).message);
    EXPECT_EQ(m_inbox->count(isAddEndpoint(3)), 0u) << "the third waits";

    auto closeAll = newMessage(1);
    closeAll->protocol.mutable_v1()->mutable_tcp_command()->set_close_all(TCP_FULL_CLOSE);
    send(sessions[0], closeAll, m_agent);
    Received third = m_inbox->take(isAddEndpoint(3));
    ASSERT_TRUE(third.message) << "the third starts once the first ended";
    Received connected = m_inbox->take([](const Message& m) { return m.id == 3 && isTcpConnected(m); });
    ASSERT_TRUE(connected.message);
    EXPECT_EQ(connected.sender, third.sender) << "registered with the session as sender";
    // It carries requests like the first two.
    send(connected.sender, connectionRequest(3, v1Request("/third")), m_agent);
    EXPECT_TRUE(m_inbox->take([](const Message& m) { return m.id == 3 && isHttpResponse(m); }).message);
}

TEST_F(HttpServiceTest, RoutedRequestsCountAgainstTheSessionLimit) {
    setKey("HttpService.max-simultaneous-sessions", "1");
    CannedServer fast({kOk});
    ActorRef service = startService("AgentControl_HttpService");
    Received first;
    {
        CannedServer silent({""}, false);
        send(service, routedRequest(v2Request(localUrl(silent.port(), "/")), "c", "slow"), m_agent);
        ASSERT_EQ(silent.requests(1).size(), 1u);
        send(service, routedRequest(v2Request(localUrl(fast.port(), "/")), "c", "fast"), m_agent);
        // The service answers a canary after the requests before it.
        auto ping = std::make_shared<Message>(Message::kInternalId);
        ping->protocol.mutable_v2()->mutable_http()->mutable_canary_ping()->set_sequence(1);
        send(service, ping, m_agent);
        ASSERT_TRUE(m_inbox->take([](const Message& m) { return isV2Http(m) && m.protocol.v2().http().has_canary_pong(); })
                        .message);
        EXPECT_EQ(fast.connections(), 0) << "the second waits for the first";
        // The silent device goes away, which ends the first request.
    }
    Received ended = m_inbox->take([](const Message& m) { return isV2Http(m) && m.ctx.routing().request_id() == "slow"; });
    ASSERT_TRUE(ended.message);
    EXPECT_TRUE(ended.message->protocol.v2().http().has_http_exception());
    Received served = m_inbox->take([](const Message& m) { return isV2Http(m) && m.ctx.routing().request_id() == "fast"; });
    ASSERT_TRUE(served.message);
    EXPECT_EQ(served.message->protocol.v2().http().response().body(), "ok");
}

TEST_F(HttpServiceTest, ALimitBelowOneMeansNoLimit) {
    CannedServer server({kOk}, false);
    for (const char* limit : {"0", "-3"}) {
        SCOPED_TRACE(limit);
        setKey("HttpService.max-simultaneous-sessions", limit);
        ActorRef service = startService();
        for (int id = 1; id <= 3; ++id) {
            Received connected = firstReport(service, connectionSession(id, server.port()), id);
            ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
        }
        stopAndWait(service);
        m_services.clear();
        m_inbox->clear();
    }
}

// ------------------------------------------------------------------ v2

TEST_F(HttpServiceTest, ARoutedRequestGetsOneResponseWithItsRouting) {
    PocoTestServer server;
    Received reply = routed(routedRequest(v2Request(localUrl(server.port(), "/hello")), "conn-7", "req-9"));
    ASSERT_TRUE(reply.message && httpOf(reply).has_response()) << reply.message->protocol.ShortDebugString();
    EXPECT_EQ(reply.message->id, Message::kInternalId);
    EXPECT_EQ(reply.message->ctx.routing().conn_id(), "conn-7");
    EXPECT_EQ(reply.message->ctx.routing().request_id(), "req-9");
    EXPECT_EQ(actorNameText(reply.sender), "HttpV2Worker-conn-7_req-9");
    const agent::v2::HttpResponse& response = httpOf(reply).response();
    EXPECT_EQ(response.status_code(), 200);
    EXPECT_EQ(response.version(), agentctrl::type::v1::HTTP_VERSION_1_1);
    EXPECT_EQ(response.body(), "hello");
    EXPECT_TRUE(response.url().empty());
    EXPECT_EQ(response.headers_size(), 0);
    ActorCell::awaitTermination(reply.sender);
    EXPECT_EQ(m_inbox->count(isV2Http), 0u) << "exactly one reply";
}

TEST_F(HttpServiceTest, RoutedResponsesMapHeadersAndBodies) {
    struct Case {
        const char* name;
        std::string response;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    const Case cases[] = {
        {"default content type", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
         {{"Content-Length", "3"}, {"Content-Type", "application/octet-stream"}}, "abc"},
        {"lower-case content type keeps the default too", "HTTP1.1 200 OK\r\ncontent-type: text/x\r\nContent-Length: 1\r\n\r\nz",
         {{"content-type", "text/x"}, {"Content-Length", "1"}, {"Content-Type", "application/octet-stream"}}, "z"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         {{"Content-Type", "text/plain"}}, "ab"},
        {"empty body", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
         {{"Location", "/x"}, {"Content-Length", "0"}}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server({c.response});
        Received reply = routed(routedRequest(v2Request(localUrl(server.port(), "/")), "c", std::to_string(++n)));
        ASSERT_TRUE(reply.message && httpOf(reply).has_response()) << reply.message->protocol.ShortDebugString();
        const agent::v2::HttpResponse& response = httpOf(reply).response();
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& pair : response.multi_headers()) got.emplace_back(pair.key(), pair.value());
        EXPECT_EQ(got, c.headers);
        EXPECT_EQ(response.body(), c.body);
    }
}

TEST_F(HttpServiceTest, RoutedRequestHeadersGoOutByteByByte) {
    CannedServer server({"HTTP/1.1 204 No Content\r\n\r\n"});
    const std::string url = localUrl(server.port(), "/v2?x=1");
    std::vector<std::pair<agent::v2::HttpRequest, std::string>> cases;
    {
        agent::v2::HttpRequest r = v2Request(url, agentctrl::type::v1::HTTP_METHOD_POST);
        for (auto [k, v] : {std::pair{"A", "1"}, {"B", "2"}, {"A", "3"}, {"Content-Length", "99"}, {"Content-Type", "text/a"}}) {
            StringStringPair* pair = r.add_multi_headers();
            pair->set_key(k);
            pair->set_value(v);
        }
        (*r.mutable_headers())["Ignored"] = "map";
        r.set_body("body");
        cases.emplace_back(r, "POST " + url + " HTTP/1.1\r\nA: 1\r\nA: 3\r\nB: 2\r\nContent-Length: 4\r\n"
                              "Content-Type: text/a\r\nHost: 127.0.0.1:PORT\r\n\r\nbody");
    }
    {
        agent::v2::HttpRequest r = v2Request(url);
        (*r.mutable_headers())["content-type"] = "text/lower";
        cases.emplace_back(r, "GET " + url + " HTTP/1.1\r\ncontent-type: text/lower\r\nContent-Length: 0\r\n"
                              "Host: 127.0.0.1:PORT\r\n\r\n");
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        Received reply = routed(routedRequest(cases[i].first, "c", std::to_string(i)));
        ASSERT_TRUE(reply.message && httpOf(reply).has_response());
        std::string expected = cases[i].second;
        expected.replace(expected.find("PORT"), 4, std::to_string(server.port()));
        EXPECT_EQ(server.requests(i + 1).at(i), expected);
    }
}

TEST_F(HttpServiceTest, RoutedFailuresAreReportedWithTheRequestsRouting) {
    TestCertificates certificates;
    certificates.makeCa("stranger");
    certificates.makeServer("device", "stranger");
    PocoTestServer tls(certificates, "device");
    CannedServer silent({"HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"});
    struct Case {
        const char* name;
        agent::v2::HttpRequest request;
        agent::v2::HttpException::Type type;
        std::string message;
    };
    agent::v2::HttpRequest verifying = v2Request(localUrl(tls.port(), "/hello", "https"));
    verifying.set_validate_ssl(true);
    const Case cases[] = {
        {"refused", v2Request(localUrl(closedLoopbackTcpPort(), "/")), agent::v2::HttpException::HTTP_CONNECTION_ATTEMPT_FAILED,
         "Connection refused"},
        {"PATCH", v2Request(localUrl(closedLoopbackTcpPort(), "/"), agentctrl::type::v1::HTTP_METHOD_PATCH),
         agent::v2::HttpException::HTTP_CONNECTION, "unsupported method HTTP_METHOD_PATCH"},
        {"unspecified version",
         [&] {
             auto r = v2Request(localUrl(closedLoopbackTcpPort(), "/"));
             r.set_version(agentctrl::type::v1::HTTP_VERSION_UNSPECIFIED);
             return r;
         }(),
         agent::v2::HttpException::HTTP_CONNECTION, "unsupported version HTTP_VERSION_UNSPECIFIED"},
        {"unusable status line", v2Request(localUrl(silent.port(), "/")), agent::v2::HttpException::HTTP_CONNECTION,
         "invalid version: HTTP/2.0"},
        {"validate_ssl against an unknown issuer", verifying, agent::v2::HttpException::HTTP_CONNECTION_ATTEMPT_FAILED,
         "certificate verify failed"},
        {"no host", v2Request("10.0.0.5/x"), agent::v2::HttpException::HTTP_CONNECTION_ATTEMPT_FAILED, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received reply = routed(routedRequest(c.request, "conn", std::to_string(++n)));
        ASSERT_TRUE(reply.message && httpOf(reply).has_http_exception()) << reply.message->protocol.ShortDebugString();
        EXPECT_EQ(reply.message->ctx.routing().request_id(), std::to_string(n));
        const agent::v2::HttpException& failure = httpOf(reply).http_exception();
        EXPECT_EQ(failure.type(), c.type) << failure.message();
        EXPECT_NE(failure.message().find(c.message), std::string::npos) << failure.message();
        // Every string of it is valid UTF-8, or the cloud could not parse it.
        std::string wire;
        EXPECT_TRUE(reply.message->protocol.SerializeToString(&wire));
        agent::Protocol parsed;
        EXPECT_TRUE(parsed.ParseFromString(wire));
    }
    // validate_ssl false (the default) accepts the same device.
    Received accepted = routed(routedRequest(v2Request(localUrl(tls.port(), "/hello", "https")), "conn", "ok"));
    ASSERT_TRUE(accepted.message && httpOf(accepted).has_response());
}

TEST_F(HttpServiceTest, CanaryPingsAreAnsweredWithTheirSequenceAndContext) {
    auto ping = std::make_shared<Message>(Message::kInternalId);
    ping->ctx.mutable_routing()->set_conn_id("canary");
    ping->ctx.mutable_routing()->set_request_id("7");
    ping->protocol.mutable_v2()->mutable_http()->mutable_canary_ping()->set_sequence(7);
    Received pong = routed(ping);
    ASSERT_TRUE(pong.message && httpOf(pong).has_canary_pong());
    EXPECT_EQ(httpOf(pong).canary_pong().sequence(), 7);
    EXPECT_EQ(pong.message->ctx.routing().conn_id(), "canary");
    EXPECT_EQ(pong.message->ctx.routing().request_id(), "7");
    EXPECT_EQ(actorNameText(pong.sender), "AgentControl_HttpService");
}

TEST_F(HttpServiceTest, WorkerNamesCarryNoControlCharacters) {
    CannedServer server({kOk});
    Received reply = routed(routedRequest(v2Request(localUrl(server.port(), "/")), "a\r\nforged", "b\x1b"));
    ASSERT_TRUE(reply.message);
    EXPECT_EQ(actorNameText(reply.sender), "HttpV2Worker-a??forged_b?");
    // A context with a gate session instead of routing.
    auto gate = routedRequest(v2Request(localUrl(server.port(), "/")));
    gate->ctx.mutable_gate_session()->set_id(3);
    Received other = routed(gate);
    ASSERT_TRUE(other.message);
    EXPECT_EQ(actorNameText(other.sender), "HttpV2Worker-_");
}

TEST_F(HttpServiceTest, LoggedMessagesCarryNoCredentialsCookiesOrBodies) {
    setKey("Agent.throttle-unhandled-logs", "0");
    ActorRef service = startService();
    HttpRequest request = v1Request("/secret");
    addHeader(request, "Cookie", "session=cookie-value");
    addHeader(request, "Proxy-Authorization", "Basic proxy-credential");
    request.mutable_entity()->mutable_content_type()->set_main_type("text");
    request.mutable_entity()->mutable_content_type()->set_sub_type("plain");
    request.mutable_entity()->set_data("body-bytes");
    auto message = connectionRequest(-7, request);
    // The whole rendering, as longer log lines print it.
    const std::string text = shortDebugString(message->protocol, 0);
    EXPECT_NE(text.find("<10 bytes>"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    std::vector<std::string> lines{text};
    send(service, message, m_agent);
    ASSERT_TRUE(m_logger->waitForLine("Unhandled message: id:-7"));
    for (const std::string& line : m_logger->lines()) lines.push_back(line);
    for (const std::string& line : lines) {
        for (const char* secret : {"cookie-value", "proxy-credential", "body-bytes"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

// ------------------------------------------------------------------ manager

TEST_F(HttpServiceTest, TheManagerServesAnInternalRequesterDirectly) {
    setKey("HttpService.max-simultaneous-sessions", "1");
    PocoTestServer server;
    ActorRef manager = Actor::actorOf(HttpManager::props(), m_agent, "ReleaseManagerHttp", defaultDispatcher());
    for (int i = 0; i < 2; ++i) send(manager, requestSession(-1001, v1Request(localUrl(server.port(), "/hello"))), m_agent);
    for (int i = 0; i < 2; ++i) {
        Received reply = m_inbox->take(isHttpResponse);
        ASSERT_TRUE(reply.message);
        EXPECT_EQ(reply.message->id, -1001);
        EXPECT_EQ(actorNameText(reply.sender), "HttpRequest-1001");
    }
    EXPECT_EQ(m_inbox->count([](const Message& m) { return m.v1().internal().has_agent(); }), 0u)
        << "nothing is registered";
    stopAndWait(manager);
}

TEST_F(HttpServiceTest, AnExchangeThatNeverWaitsStillLetsTheSessionsPoolGrow) {
    // A pool adds threads only when one of its threads enters a blocking
    // section. On a near device the send leaves at once and the response is
    // there when the select actor reports it: were the exchange not marked
    // all the same, every session of a loaded service would share one thread.
    Dispatcher::Tuning tuning;
    tuning.idleRetireMs = 3600 * 1000;  // the added thread stays to be counted
    DispatcherPtr services = makeDispatcher(200, "service", tuning);
    ASSERT_EQ(services->stats().threads, 1u);
    CannedServer server({kOk});
    ActorRef manager = Actor::actorOf(HttpManager::props(), m_agent, "ServiceHttp", services);
    send(manager, requestSession(-1001, v1Request(localUrl(server.port(), "/hello"))), m_agent);
    ASSERT_TRUE(m_inbox->take(isHttpResponse).message);
    EXPECT_GE(services->stats().threads, 2u);
    stopAndWait(manager);
}

TEST_F(HttpServiceTest, AConnectionSessionsRequestsOneAfterTheOtherLeaveTheSessionsPoolAtOneThread) {
    // Nothing waits for the thread while one session's requests come one at
    // a time: a thread added for them would only be a second idle thread,
    // and a pool above its target parks every idle one at once, so each
    // request would pay a wake-up.
    Dispatcher::Tuning tuning;
    tuning.idleRetireMs = 3600 * 1000;  // an added thread stays to be counted
    DispatcherPtr services = makeDispatcher(200, "service", tuning);
    CannedServer server({kOk}, false);
    ActorRef manager = Actor::actorOf(HttpManager::props(), m_agent, "ServiceHttp", services);
    send(manager, connectionSession(21, server.port()), m_agent);
    Received connected = m_inbox->take([](const Message& m) { return m.id == 21 && isV1Report(m); });
    ASSERT_TRUE(connected.message && isTcpConnected(*connected.message));
    for (int i = 0; i < 5; ++i) {
        send(connected.sender, connectionRequest(21, v1Request("/s" + std::to_string(i))), m_agent);
        Received answer = m_inbox->take([](const Message& m) { return m.id == 21 && isV1Report(m); });
        ASSERT_TRUE(answer.message && isHttpResponse(*answer.message)) << i;
    }
    EXPECT_EQ(services->stats().threads, 1u);
    stopAndWait(manager);
}

}  // namespace
