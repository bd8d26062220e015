// v1 request sessions against loopback servers: how responses are mapped,
// how requests go out byte by byte, and what each failure reports.

#include <gtest/gtest.h>

#include <Poco/DeflatingStream.h>

#include <cstdio>
#include <sstream>

#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/proxy/HttpBodyReader.h"
#include "proxy/HttpTestSupport.h"

namespace {

const HttpResponse& responseOf(const Received& report) { return report.message->v1().http_message().response(); }
std::string exceptionOf(const Received& report) { return report.message->v1().http_exception().message(); }

class HttpRequestSessionTest : public HttpProxyTest {};

// ------------------------------------------------------------------ responses of a real server

TEST_F(HttpRequestSessionTest, ResponsesOfARealServerMapToTheSchema) {
    PocoTestServer server;
    struct Case {
        std::string path;
        HttpRequest::Method method;
        int status;
        std::string mainType;  // "" : no entity
        std::string subType;
        std::string data;
    };
    std::string chunked;
    for (int i = 0; i < 50; ++i) chunked += "chunk" + std::to_string(i) + ";";
    const Case cases[] = {
        {"/hello", HttpRequest::METHOD_GET, 200, "text", "html", "hello"},
        {"/chunked", HttpRequest::METHOD_GET, 200, "text", "plain", chunked},
        {"/hello", HttpRequest::METHOD_HEAD, 200, "text", "html", ""},
        {"/nocontent", HttpRequest::METHOD_GET, 204, "", "", ""},
        {"/redirect", HttpRequest::METHOD_GET, 302, "", "", ""},
        {"/echo", HttpRequest::METHOD_DELETE, 200, "text", "plain", "DELETE "},
    };
    int id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + HttpRequest::Method_Name(c.method));
        Received report = runRequest(v1Request(localUrl(server.port(), c.path), c.method), ++id);
        ASSERT_TRUE(report.message && isHttpResponse(*report.message))
            << (report.message ? report.message->protocol.ShortDebugString() : "no report");
        EXPECT_EQ(actorNameText(report.sender), "HttpRequest" + std::to_string(id));
        const HttpResponse& response = responseOf(report);
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.protocol(), HTTP_1_1);
        EXPECT_EQ(response.has_entity(), !c.mainType.empty());
        if (response.has_entity()) {
            EXPECT_EQ(response.entity().content_type().main_type(), c.mainType);
            EXPECT_EQ(response.entity().content_type().sub_type(), c.subType);
            EXPECT_EQ(response.entity().data(), c.data);
        }
        for (const auto& header : response.headers()) EXPECT_NE(Poco::toLower(header.key()), "transfer-encoding");
    }
}

TEST_F(HttpRequestSessionTest, ContentTypeParametersAndRedirectsAreKeptAsReceived) {
    PocoTestServer server;
    Received hello = runRequest(v1Request(localUrl(server.port(), "/hello")), 1);
    ASSERT_TRUE(hello.message && isHttpResponse(*hello.message));
    const HttpContentType& type = responseOf(hello).entity().content_type();
    ASSERT_EQ(type.parameters_size(), 1);
    EXPECT_EQ(type.parameters(0).key(), "charset");
    EXPECT_EQ(type.parameters(0).value(), "utf-8");
    EXPECT_EQ(headerOf(responseOf(hello), "Content-Type"), "text/html; charset=utf-8");

    Received redirect = runRequest(v1Request(localUrl(server.port(), "/redirect")), 2);
    ASSERT_TRUE(redirect.message && isHttpResponse(*redirect.message));
    EXPECT_EQ(responseOf(redirect).status(), 302);
    EXPECT_NE(headerOf(responseOf(redirect), "Location").find("/hello"), std::string::npos);
}

TEST_F(HttpRequestSessionTest, FetchHeadOnlyLeavesTheBodyUnread) {
    PocoTestServer server;
    auto request = requestSession(5, v1Request(localUrl(server.port(), "/big"), HttpRequest::METHOD_GET));
    createOf(request).mutable_request()->set_uri(localUrl(server.port(), "/big?5000"));
    createOf(request).set_fetch_head_only(true);
    Received report = runRequest(request, 5);
    ASSERT_TRUE(report.message && isHttpResponse(*report.message));
    const HttpEntity& entity = responseOf(report).entity();
    EXPECT_EQ(entity.content_type().main_type(), "application");
    EXPECT_EQ(entity.content_type().sub_type(), "octet-stream");
    EXPECT_TRUE(entity.data().empty());
}

// ------------------------------------------------------------------ what real servers never send

struct CannedCase {
    const char* name;
    std::string response;
    // Expected: a response with this protocol and data, or (when `failure`
    // is set) an exception whose message contains it.
    std::string failure;
    HttpProtocol protocol = HTTP_1_1;
    std::string mainType{};
    std::string subType{};
    std::string data{};
};

// `text` as a device's gzip transfer coding has it.
std::string gzipped(const std::string& text) {
    std::ostringstream out;
    {
        Poco::DeflatingOutputStream deflating(out, Poco::DeflatingStreamBuf::STREAM_GZIP);
        deflating << text;
        deflating.close();
    }
    return out.str();
}

// `bytes` as one chunk and the last chunk.
std::string oneChunk(const std::string& bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", bytes.size());
    return std::string(size) + "\r\n" + bytes + "\r\n0\r\n\r\n";
}

std::string manyHeaders(int count) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    for (int i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": v\r\n";
    return text + "\r\n";
}

TEST_F(HttpRequestSessionTest, CannedResponsesGiveOneReportEach) {
    const CannedCase cases[] = {
        {"no content type", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "", HTTP_1_1, "application",
         "octet-stream", "abc"},
        {"no content type, empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", HTTP_1_1, "", "", ""},
        {"version without slash", "HTTP1.1 200 OK\r\nContent-Length: 1\r\n\r\nz", "", HTTP_1_1, "application",
         "octet-stream", "z"},
        {"version 1.0 until close", "HTTP/1.0 200 OK\r\nContent-Type: text\r\n\r\nuntil close", "", HTTP_1_0, "text",
         "", "until close"},
        {"HTTP/1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", "invalid protocol: HTTP/1.2"},
        {"parameter without =", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; flowed\r\nContent-Length: 0\r\n\r\n",
         "invalid content-type: text/plain; flowed"},
        {"101 header fields", manyHeaders(100), "Too many header fields"},
        {"header over 8 KiB", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(9000, 'v') + "\r\n\r\n", "Field value too long"},
        {"closed within the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", "connection closed"},
        {"closed after the head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "connection closed"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         "invalid chunk size"},
        {"chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
         "invalid chunk end"},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "connection closed"},
        {"no status line", "", "No message received"},
        // Heads and bodies that are not there whole when the response is
        // first readable, and an interim head before the final one.
        {"head in two parts", "HTTP/1.1 200 OK\r\nContent-Le" + kCannedPause + "ngth: 2\r\n\r\nok", "", HTTP_1_1,
         "application", "octet-stream", "ok"},
        {"body after a pause", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab" + kCannedPause + "cd", "", HTTP_1_1,
         "application", "octet-stream", "abcd"},
        {"chunk after a pause",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n" + kCannedPause + "2\r\ncd\r\n0\r\n\r\n",
         "", HTTP_1_1, "application", "octet-stream", "abcd"},
        {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\n" + kCannedPause + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "", HTTP_1_1, "application", "octet-stream", "ok"},
        // Every interim head is read past, not 100 alone.
        {"interim 103 first", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "", HTTP_1_1, "application", "octet-stream", "ok"},
        {"interim 100 then 103",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + kCannedPause +
             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "", HTTP_1_1, "application", "octet-stream", "ok"},
        {"endless interim heads", [] {
             std::string many;
             for (int i = 0; i < 40; ++i) many += "HTTP/1.1 103 Early Hints\r\n\r\n";
             return many;
         }(),
         "too many interim responses"},
        // A head the device's close cuts off is no response.
        {"head cut off after a field", "HTTP/1.1 200 OK\r\nServer: x\r\n", "connection closed within the response head"},
        {"head cut off after the status line", "HTTP/1.1 200 OK\r\n", "connection closed within the response head"},
        {"head cut off within a field", "HTTP/1.1 200 OK\r\nServer: x", "connection closed within the response head"},
        // Transfer codings before chunked are undone, unknown ones refused.
        {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + oneChunk(gzipped("hello gzip")),
         "", HTTP_1_1, "application", "octet-stream", "hello gzip"},
        {"gzip until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + gzipped("until close"), "",
         HTTP_1_1, "application", "octet-stream", "until close"},
        {"chunked in two fields", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             oneChunk(gzipped("two fields")),
         "", HTTP_1_1, "application", "octet-stream", "two fields"},
        {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: br, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "unsupported transfer coding br"},
        {"chunked before gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + gzipped("x"),
         "chunked transfer coding not last"},
        // A coding that does not decode is an error naming it, never a 200
        // with an empty or shortened body.
        {"gzip that is not gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nplain text", "invalid gzip"},
        {"gzip cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
             oneChunk(gzipped("cut short").substr(0, 15)),
         "gzip transfer coding cut short"},
        {"gzip without its trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" +
             [] { const std::string g = gzipped("no trailer"); return g.substr(0, g.size() - 8); }(),
         "gzip transfer coding cut short"},
        {"gzip with its last byte changed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: x-gzip\r\n\r\n" +
             [] { std::string g = gzipped("last byte"); g.back() ^= 1; return g; }(),
         "invalid x-gzip transfer coding"},
        {"empty gzip body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "gzip transfer coding cut short"},
        {"deflate that is not zlib", "HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate\r\n\r\nnot zlib", "invalid deflate"},
        {"gzip members one after the other", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" +
             gzipped("first ") + gzipped("second"),
         "", HTTP_1_1, "application", "octet-stream", "first second"},
        // A status below 100 is no HTTP status.
        {"status 099", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", "invalid response status 99"},
        {"status 000", "HTTP/1.1 000 Odd\r\nContent-Length: 0\r\n\r\n", "invalid response status 0"},
    };
    int id = 200;
    for (const CannedCase& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server({c.response});
        Received report = runRequest(v1Request(localUrl(server.port(), "/x")), ++id);
        ASSERT_TRUE(report.message);
        if (!c.failure.empty()) {
            ASSERT_TRUE(isHttpException(*report.message)) << report.message->protocol.ShortDebugString();
            EXPECT_NE(exceptionOf(report).find(c.failure), std::string::npos) << exceptionOf(report);
            EXPECT_EQ(report.message->v1().http_exception().type(), HttpException::HTTP_CONNECTION);
        } else {
            ASSERT_TRUE(isHttpResponse(*report.message)) << report.message->protocol.ShortDebugString();
            const HttpResponse& response = responseOf(report);
            EXPECT_EQ(response.protocol(), c.protocol);
            EXPECT_EQ(response.has_entity(), !c.mainType.empty());
            EXPECT_EQ(response.entity().content_type().main_type(), c.mainType);
            EXPECT_EQ(response.entity().content_type().sub_type(), c.subType);
            EXPECT_EQ(response.entity().data(), c.data);
        }
        // Exactly one report: the session ends after it.
        ActorCell::awaitTermination(report.sender);
        EXPECT_EQ(m_inbox->count([id](const Message& m) { return m.id == id && isV1Report(m); }), 0u);
    }
}

TEST_F(HttpRequestSessionTest, BodiesOverTheConfiguredLimitAreRefused) {
    setKey("HttpService.max-response-bytes", "1000");
    const std::string big(5000, 'b');
    const std::pair<const char*, std::string> cases[] = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big},
        {"until close", "HTTP/1.1 200 OK\r\n\r\n" + big},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n"},
    };
    int id = 300;
    for (const auto& [name, response] : cases) {
        SCOPED_TRACE(name);
        CannedServer server({response});
        Received report = runRequest(v1Request(localUrl(server.port(), "/")), ++id);
        ASSERT_TRUE(report.message && isHttpException(*report.message));
        EXPECT_EQ(exceptionOf(report), "response too large");
    }
    // At the limit it passes.
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a')});
    Received report = runRequest(v1Request(localUrl(server.port(), "/")), ++id);
    ASSERT_TRUE(report.message && isHttpResponse(*report.message));
    EXPECT_EQ(responseOf(report).entity().data().size(), 1000u);
}

// A body counts against the bound on all bodies until its reply has left
// (here: until the test, standing in for the cloud link, drops it), not
// only while it is read.
TEST_F(HttpRequestSessionTest, ABodyCountsAgainstTheTotalUntilItsReplyIsGone) {
    setKey("HttpService.max-response-bytes-total", "150000");
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'a');
    CannedServer firstServer({response});
    Received first = runRequest(v1Request(localUrl(firstServer.port(), "/")), 381);
    ASSERT_TRUE(first.message && isHttpResponse(*first.message));
    EXPECT_GE(responseBytesInFlight(), 100000);

    CannedServer secondServer({response});
    Received second = runRequest(v1Request(localUrl(secondServer.port(), "/")), 382);
    ASSERT_TRUE(second.message && isHttpException(*second.message));
    EXPECT_NE(exceptionOf(second).find("HttpService.max-response-bytes-total"), std::string::npos) << exceptionOf(second);

    first.message.reset();
    EXPECT_EQ(responseBytesInFlight(), 0);
    CannedServer thirdServer({response});
    Received third = runRequest(v1Request(localUrl(thirdServer.port(), "/")), 383);
    ASSERT_TRUE(third.message && isHttpResponse(*third.message));
    EXPECT_EQ(responseOf(third).entity().data().size(), 100000u);
}

// Bodies longer than one receive block arrive whole and in order, whichever
// way their length is told.
TEST_F(HttpRequestSessionTest, BodiesOfManyReceiveBlocksArriveWhole) {
    std::string body;
    for (int i = 0; body.size() < 200003; ++i) body += std::to_string(i) + ",";
    body.resize(200003);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::pair<const char*, std::string> cases[] = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"until close", "HTTP/1.1 200 OK\r\n\r\n" + body},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                        "\r\n3\r\nend\r\n0\r\n\r\n"},
    };
    int id = 350;
    for (const auto& [name, response] : cases) {
        SCOPED_TRACE(name);
        CannedServer server({response});
        Received report = runRequest(v1Request(localUrl(server.port(), "/")), ++id);
        ASSERT_TRUE(report.message && isHttpResponse(*report.message));
        const std::string expected = std::string(name) == "chunked" ? body + "end" : body;
        EXPECT_TRUE(responseOf(report).entity().data() == expected);
        EXPECT_EQ(responseOf(report).entity().data().size(), expected.size());
    }
}

// ------------------------------------------------------------------ requests, byte by byte

struct MappingCase {
    const char* name;
    HttpRequest request;
    std::string expected;  // with PORT for the server's port
};

std::string withPort(std::string text, int port) {
    const std::string marker = "PORT";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.replace(at, marker.size(), std::to_string(port));
    }
    return text;
}

TEST_F(HttpRequestSessionTest, RequestsGoOutByteByByte) {
    CannedServer server({"HTTP/1.1 204 No Content\r\n\r\n"});
    const std::string url = localUrl(server.port(), "/p?q=1");
    std::vector<MappingCase> cases;
    {
        HttpRequest r = v1Request(url);
        addHeader(r, "A", "1");
        addHeader(r, "B", "2");
        addHeader(r, "a", "3");
        cases.push_back({"headers of one name stay together", r,
                         "GET http://127.0.0.1:PORT/p?q=1 HTTP/1.1\r\nA: 1\r\na: 3\r\nB: 2\r\nHost: 127.0.0.1:PORT\r\n\r\n"});
    }
    {
        HttpRequest r = v1Request(url, HttpRequest::METHOD_POST);
        addHeader(r, "Content-Type", "text/plain");
        HttpContentType* type = r.mutable_entity()->mutable_content_type();
        type->set_main_type("application");
        type->set_sub_type("json");
        StringStringPair* charset = type->add_parameters();
        charset->set_key("charset");
        charset->set_value("utf-8");
        r.mutable_entity()->set_data("{}");
        cases.push_back({"entity type replaces the given one", r,
                         "POST http://127.0.0.1:PORT/p?q=1 HTTP/1.1\r\nContent-Type: application/json; charset=utf-8\r\n"
                         "Content-Length: 2\r\nHost: 127.0.0.1:PORT\r\n\r\n{}"});
    }
    {
        HttpRequest r = v1Request(url, HttpRequest::METHOD_PUT);
        addHeader(r, "Content-Type", "text/plain");
        r.mutable_entity()->mutable_content_type()->set_main_type("");
        r.mutable_entity()->mutable_content_type()->set_sub_type("");
        r.mutable_entity()->set_data("");
        cases.push_back({"empty entity type removes the header, length 0 stays", r,
                         "PUT http://127.0.0.1:PORT/p?q=1 HTTP/1.1\r\nContent-Length: 0\r\nHost: 127.0.0.1:PORT\r\n\r\n"});
    }
    {
        HttpRequest r = v1Request("/origin/form");
        r.set_protocol(HTTP_1_0);
        cases.push_back({"version 1.0, origin-form target through setup", r,
                         "GET /origin/form HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\n\r\n"});
    }
    for (HttpRequest::Method method : {HttpRequest::METHOD_DELETE, HttpRequest::METHOD_OPTIONS,
                                       HttpRequest::METHOD_TRACE, HttpRequest::METHOD_HEAD}) {
        cases.push_back({"method", v1Request(url, method),
                         std::string(HttpRequest::Method_Name(method).substr(7)) +
                             " http://127.0.0.1:PORT/p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n\r\n"});
    }
    int id = 400;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto message = requestSession(++id, cases[i].request);
        if (cases[i].request.uri()[0] == '/') {
            HttpHostConnectorSetup* setup = createOf(message).mutable_setup();
            setup->set_host("127.0.0.1");
            setup->set_port(server.port());
            setup->set_ssl_encryption(false);
        }
        Received report = runRequest(message, id);
        ASSERT_TRUE(report.message && isHttpResponse(*report.message));
        EXPECT_EQ(server.requests(i + 1).at(i), withPort(cases[i].expected, server.port()));
    }
}

// ------------------------------------------------------------------ failures

TEST_F(HttpRequestSessionTest, FailuresReportAsTheCloudExpects) {
    // Refused: the pending error is read at the select reply, so the report
    // is a failed command at once, not a broken pipe later.
    Received refused = runRequest(v1Request(localUrl(closedLoopbackTcpPort(), "/")), 1);
    ASSERT_TRUE(refused.message && refused.message->v1().tcp_event().has_command_failed());
    EXPECT_FALSE(refused.message->v1().tcp_event().command_failed().has_connect());

    Received malformed = runRequest(v1Request("http://[broken/"), 2);
    ASSERT_TRUE(malformed.message && isHttpException(*malformed.message));
    EXPECT_FALSE(exceptionOf(malformed).empty());

    // PATCH and unknown protocols never reach the device.
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    Received patch = runRequest(v1Request(localUrl(server.port(), "/"), HttpRequest::METHOD_PATCH), 3);
    ASSERT_TRUE(patch.message && isHttpException(*patch.message));
    EXPECT_EQ(exceptionOf(patch), "unsupported method METHOD_PATCH");
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpRequestSessionTest, ASilentServerEndsWithAbortedAfterTheRequestTimeout) {
    CannedServer server({""}, false);
    auto message = requestSession(7, v1Request("/slow"));
    HttpHostConnectorSetup* setup = createOf(message).mutable_setup();
    setup->set_host("127.0.0.1");
    setup->set_port(server.port());
    setup->set_ssl_encryption(false);
    setup->mutable_settings()->mutable_connection_settings()->mutable_request_timeout()->set_nsec(200000000);
    Received report = runRequest(message, 7);
    ASSERT_TRUE(report.message && isHttpException(*report.message));
    EXPECT_EQ(exceptionOf(report), "Aborted");
}

TEST_F(HttpRequestSessionTest, AConnectThatNeverCompletesFailsAfterTheConnectWait) {
    // A listener whose queue is full drops further connection attempts, so
    // the next connect stays pending.
    Poco::Net::ServerSocket listener;
    listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
    listener.listen(0);
    std::vector<Poco::Net::StreamSocket> fillers(4);
    for (auto& filler : fillers) filler.connectNB(listener.address());
    auto message = requestSession(8, v1Request("/"));
    HttpHostConnectorSetup* setup = createOf(message).mutable_setup();
    setup->set_host("127.0.0.1");
    setup->set_port(listener.address().port());
    setup->set_ssl_encryption(false);
    setup->mutable_settings()->mutable_connection_settings()->mutable_connecting_timeout()->set_nsec(300000000);
    setLogLevel(7);
    Received report = runRequest(message, 8);
    ASSERT_TRUE(report.message);
    EXPECT_TRUE(report.message->v1().tcp_event().has_command_failed()) << report.message->protocol.ShortDebugString();
}

// ------------------------------------------------------------------ TLS

class HttpTlsTest : public HttpRequestSessionTest {
protected:
    static void SetUpTestSuite() {
        s_certificates = new TestCertificates();
        s_certificates->makeCa("trusted");
        s_certificates->makeServer("server", "trusted");
        s_certificates->makeCa("stranger");
        s_certificates->makeServer("unknown", "stranger");
    }
    static void TearDownTestSuite() {
        delete s_certificates;
        s_certificates = nullptr;
    }
    static TestCertificates* s_certificates;
};
TestCertificates* HttpTlsTest::s_certificates = nullptr;

TEST_F(HttpTlsTest, VerificationFollowsSecureSslAndTheNameAsked) {
    s_certificates->trust("trusted", *clientContextVerifying());
    PocoTestServer trusted(*s_certificates, "server");
    PocoTestServer unknown(*s_certificates, "unknown");
    PocoTestServer elsewhere(*s_certificates, "server", "127.0.0.2");
    struct Case {
        const char* name;
        std::string url;
        bool secure;
        bool succeeds;
    };
    const Case cases[] = {
        {"unset accepts an unknown issuer", localUrl(unknown.port(), "/hello", "https"), false, true},
        {"verifying accepts the trusted issuer", localUrl(trusted.port(), "/hello", "https"), true, true},
        {"verifying by host name", localUrl(trusted.port(), "/hello", "https", "localhost"), true, true},
        {"verifying refuses an unknown issuer", localUrl(unknown.port(), "/hello", "https"), true, false},
        {"verifying refuses another name", localUrl(elsewhere.port(), "/hello", "https", "127.0.0.2"), true, false},
    };
    setLogLevel(7);
    int id = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = requestSession(++id, v1Request(c.url));
        createOf(message).set_secure_ssl(c.secure);
        Received report = runRequest(message, id);
        ASSERT_TRUE(report.message);
        if (c.succeeds) {
            ASSERT_TRUE(isHttpResponse(*report.message)) << report.message->protocol.ShortDebugString();
            EXPECT_EQ(responseOf(report).entity().data(), "hello");
        } else {
            EXPECT_TRUE(isHttpException(*report.message)) << report.message->protocol.ShortDebugString();
        }
    }
    // The one unverified session is named in a debug line.
    EXPECT_EQ(m_logger->countContaining("without certificate validation"), 1u);
}

// ------------------------------------------------------------------ proxy

TEST_F(HttpRequestSessionTest, UseProxyGoesThroughTheConfiguredProxy) {
    LoopbackProxy proxy;
    setKey("proxy-type", "http");
    setKey("proxy-host", "127.0.0.1");
    setKey("proxy-port", std::to_string(proxy.port()));
    CannedServer plain({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    auto message = requestSession(1, v1Request(localUrl(plain.port(), "/via")));
    createOf(message).set_use_proxy(true);
    Received report = runRequest(message, 1);
    ASSERT_TRUE(report.message && isHttpResponse(*report.message)) << report.message->protocol.ShortDebugString();
    EXPECT_EQ(responseOf(report).entity().data(), "ok");
    ASSERT_EQ(proxy.requestLines().size(), 1u);
    // The absolute target is passed on once, not prefixed a second time.
    EXPECT_EQ(proxy.requestLines()[0], "GET " + localUrl(plain.port(), "/via") + " HTTP/1.1");

    // Without use_proxy the same request goes straight to the server.
    Received direct = runRequest(v1Request(localUrl(plain.port(), "/direct")), 2);
    ASSERT_TRUE(direct.message && isHttpResponse(*direct.message));
    EXPECT_EQ(proxy.carried(), 1);
}

TEST_F(HttpTlsTest, HttpsThroughTheProxyTunnelsToTheDevice) {
    LoopbackProxy proxy;
    setKey("proxy-type", "http");
    setKey("proxy-host", "127.0.0.1");
    setKey("proxy-port", std::to_string(proxy.port()));
    PocoTestServer server(*s_certificates, "unknown");
    auto message = requestSession(2, v1Request(localUrl(server.port(), "/hello", "https")));
    createOf(message).set_use_proxy(true);
    Received report = runRequest(message, 2);
    ASSERT_TRUE(report.message && isHttpResponse(*report.message)) << report.message->protocol.ShortDebugString();
    EXPECT_EQ(responseOf(report).entity().data(), "hello");
    ASSERT_EQ(proxy.requestLines().size(), 1u);
    EXPECT_EQ(proxy.requestLines()[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
}

TEST_F(HttpTlsTest, AProxyThatRefusesOrDropsTheTunnelFailsTheRequest) {
    struct Case {
        const char* name;
        std::string answer;
        std::string reported;  // a part of the failure's text
    };
    const Case cases[] = {
        {"refused", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "Cannot establish proxy connection"},
        {"closed before answering", "", "proxy closed the connection before granting the tunnel"},
        {"closed within its answer", "HTTP/1.1 200 Connection est", "proxy closed the connection before granting the tunnel"},
    };
    int id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer proxy({c.answer});
        setKey("proxy-type", "http");
        setKey("proxy-host", "127.0.0.1");
        setKey("proxy-port", std::to_string(proxy.port()));
        auto message = requestSession(++id, v1Request(localUrl(1, "/hello", "https")));
        createOf(message).set_use_proxy(true);
        Received report = runRequest(message, id);
        ASSERT_TRUE(report.message && isHttpException(*report.message)) << report.message->protocol.ShortDebugString();
        EXPECT_NE(report.message->v1().http_exception().message().find(c.reported), std::string::npos)
            << report.message->v1().http_exception().message();
        ASSERT_EQ(proxy.requests(1).size(), 1u);
        EXPECT_EQ(proxy.requests(1)[0].substr(0, proxy.requests(1)[0].find("\r\n")), "CONNECT 127.0.0.1:1 HTTP/1.1");
    }
}

}  // namespace
