// Devices that send their response a little at a time: the response is
// still read whole and right, and while they trickle they hold none of the
// sessions pool's threads, so a fast device's request is answered within its
// own time-out however many of them are in flight.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LoopbackListener.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/SystemTimer.h"
#include "net/TestCertificates.h"
#include "proxy/MemoryTlsServer.h"
#include "agentlib/proxy/HttpManagerBase.h"
#include "proxy/HttpTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every connection, once its request head is in, is sent the first
// `upFront` bytes of `response` at once and the rest a few bytes every
// `pace`; a connection whose response is all sent stays open unless
// `closeAfter`. With a TLS context the device speaks TLS: the handshake goes
// at once, the first `upFront` bytes go as one record at once and the rest as
// another record whose bytes trickle like plain ones, so the client holds a
// record cut short for as long as the rest takes; with `trickleHandshake`
// the device's handshake flights trickle instead and no request ever comes.
// One thread, one poll loop.
class TricklingDevice {
public:
    TricklingDevice(std::string response, std::chrono::milliseconds pace, size_t bytesPerStep = 1,
                    bool closeAfter = false, size_t upFront = 0, SSL_CTX* tls = nullptr,
                    bool trickleHandshake = false)
        : m_listener(loopbackListener()),
          m_response(std::move(response)),
          m_upFront(std::min(upFront, m_response.size())),
          m_pace(pace),
          m_step(bytesPerStep),
          m_closeAfter(closeAfter),
          m_tls(tls),
          m_trickleHandshake(trickleHandshake) {
        if (pipe(m_wake) != 0) std::abort();
        m_thread = std::thread([this] { serve(); });
    }
    ~TricklingDevice() {
        m_stop = true;
        (void)!write(m_wake[1], "x", 1);
        m_thread.join();
        for (auto& [fd, c] : m_connections) close(fd);
        close(m_wake[0]);
        close(m_wake[1]);
    }
    int port() const { return m_listener.address().port(); }

    // The device serves every connection (TLS included) on one thread: on a
    // machine loaded by a whole test run, 200 of them took over 30 s to
    // arrive. A wait ends as soon as they are there.
    static constexpr std::chrono::seconds kArrivalWait{120};

    // Waits for `count` request heads since the start.
    bool waitForRequests(int count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kArrivalWait, [&] { return m_requests >= count; });
    }

    // Waits until `count` connections have been sent `bytes` trickled bytes
    // after the bytes sent at once.
    bool waitForTrickled(int count, size_t bytes) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_trickledBytes = bytes;
        return m_changed.wait_for(lock, kArrivalWait, [&] { return m_trickled >= count; });
    }

private:
    struct Connection {
        std::string head;
        bool answering = false;
        // What goes on the wire: the response, or its TLS records.
        std::string wire;
        size_t upFront = 0;
        size_t sent = 0;
        std::unique_ptr<MemoryTlsServer> tls;
    };

    // Sends what the socket takes now; a short write only slows the device.
    static void sendNow(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Takes the bytes the client sent; false when the connection is done.
    bool received(int fd, Connection& c, const char* data, size_t size) {
        if (!c.tls) {
            c.head.append(data, size);
            return true;
        }
        const bool ok = c.tls->received(data, size, c.head);
        if (m_trickleHandshake) {
            c.wire += c.tls->takeOutgoing();
        } else {
            sendNow(fd, c.tls->takeOutgoing());
        }
        return ok;
    }

    void answer(int fd, Connection& c) {
        c.answering = true;
        if (c.tls) {
            c.tls->write(m_response.substr(0, m_upFront));
            c.wire = c.tls->takeOutgoing();
            c.upFront = c.wire.size();
            c.tls->write(m_response.substr(m_upFront));
            if (m_closeAfter) c.tls->close();
            c.wire += c.tls->takeOutgoing();
        } else {
            c.wire = m_response;
            c.upFront = m_upFront;
        }
        if (c.upFront > 0 && send(fd, c.wire.data(), c.upFront, MSG_NOSIGNAL) > 0) c.sent = c.upFront;
    }

    void serve() {
        const int listener = static_cast<int>(m_listener.impl()->sockfd());
        auto next = Clock::now();
        while (!m_stop) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            for (auto& [fd, c] : m_connections) fds.push_back({fd, POLLIN, 0});
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (fd >= 0) {
                    Connection& c = m_connections[fd];
                    if (m_tls) c.tls = std::make_unique<MemoryTlsServer>(m_tls);
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                char buffer[4096];
                const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                Connection& c = m_connections[fd];
                if (n <= 0 || !received(fd, c, buffer, static_cast<size_t>(n))) {
                    close(fd);
                    m_connections.erase(fd);
                    continue;
                }
                if (c.answering || c.head.find("\r\n\r\n") == std::string::npos) continue;
                answer(fd, c);
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_requests;
                m_changed.notify_all();
            }
            if (Clock::now() < next) continue;
            next = Clock::now() + m_pace;
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                Connection& c = it->second;
                if ((c.answering || m_trickleHandshake) && c.sent < c.wire.size()) {
                    const size_t n = std::min(m_step, c.wire.size() - c.sent);
                    if (send(it->first, c.wire.data() + c.sent, n, MSG_NOSIGNAL) > 0) c.sent += n;
                    if (c.sent == c.wire.size() && m_closeAfter) {
                        close(it->first);
                        it = m_connections.erase(it);
                        continue;
                    }
                }
                ++it;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_trickled = 0;
            for (auto& [fd, c] : m_connections) {
                if ((c.answering || m_trickleHandshake) && c.sent >= c.upFront + m_trickledBytes) ++m_trickled;
            }
            m_changed.notify_all();
        }
    }

    Poco::Net::ServerSocket m_listener;
    std::string m_response;
    size_t m_upFront;
    std::chrono::milliseconds m_pace;
    size_t m_step;
    bool m_closeAfter;
    SSL_CTX* m_tls;
    bool m_trickleHandshake;
    int m_wake[2];
    std::atomic<bool> m_stop{false};
    std::map<int, Connection> m_connections;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_requests = 0;
    size_t m_trickledBytes = 0;
    int m_trickled = 0;
    std::thread m_thread;
};

std::shared_ptr<Message> requestWithTimeout(int id, int port, int64_t timeoutMs, bool tls = false) {
    HttpRequest request = v1Request("/");
    auto message = requestSession(id, request);
    HttpHostConnectorSetup* setup = createOf(message).mutable_setup();
    setup->set_host("127.0.0.1");
    setup->set_port(port);
    setup->set_ssl_encryption(tls);
    setup->mutable_settings()->mutable_connection_settings()->mutable_request_timeout()->set_nsec(timeoutMs *
                                                                                                  1000000);
    return message;
}

// Devices speak plain HTTP, or TLS with a certificate made for the suite (the
// request sessions do not verify it, as for most devices).
class TricklingDeviceTest : public HttpProxyTest {
protected:
    static void SetUpTestSuite() {
        s_certificates = new TestCertificates();
        s_certificates->makeCa("ca");
        s_certificates->makeServer("device", "ca");
        s_context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, s_certificates->path("device.key"),
                                           s_certificates->path("device.pem"), "", Poco::Net::Context::VERIFY_NONE);
    }
    static void TearDownTestSuite() {
        s_context = nullptr;
        delete s_certificates;
        s_certificates = nullptr;
    }
    static SSL_CTX* serverTls(bool tls) { return tls ? s_context->sslContext() : nullptr; }

    // The road a request takes: a v1 request session, or a routed v2
    // request (whose ids are its routing request ids).
    enum class Road { V1, Routed };

    static std::function<bool(const Message&)> reportOf(Road road, int id) {
        if (road == Road::V1) return [id](const Message& m) { return m.id == id && isV1Report(m); };
        return [id](const Message& m) { return isV2Http(m) && m.ctx.routing().request_id() == std::to_string(id); };
    }

    // Requests with ids base .. base + count - 1 to the device at `port`,
    // each with its own time-out; through the configured proxy when asked.
    void sendTricklers(const ActorRef& manager, int base, int count, int port, int64_t timeoutMs, bool tls,
                       bool viaProxy = false) {
        for (int i = 0; i < count; ++i) {
            auto request = requestWithTimeout(base + i, port, timeoutMs, tls);
            if (viaProxy) createOf(request).set_use_proxy(true);
            send(manager, request, m_agent);
        }
    }

    // While the tricklers with ids base .. base + count - 1 are under way, a
    // request to the fast device is answered within `fastTimeoutMs`; then
    // (once `letTricklersTimeOut` has run, when given) every trickler ends
    // "Aborted" at its deadline.
    void expectFastAnsweredAndTricklersAborted(ActorRef manager, int base, int count, int fastPort,
                                               int64_t fastTimeoutMs, Road road = Road::V1,
                                               const std::function<void()>& letTricklersTimeOut = {}) {
        ASSERT_NO_FATAL_FAILURE(expectFastAnswered(manager, base + count, fastPort, fastTimeoutMs, road));
        if (letTricklersTimeOut) letTricklersTimeOut();
        expectTricklersAborted(base, count, road);
    }

    // A request `fastId` to the fast device is answered within `fastTimeoutMs`.
    void expectFastAnswered(ActorRef manager, int fastId, int fastPort, int64_t fastTimeoutMs, Road road = Road::V1) {
        const auto sent = Clock::now();
        if (road == Road::V1) {
            send(manager, requestWithTimeout(fastId, fastPort, fastTimeoutMs), m_agent);
        } else {
            send(manager, routedRequest(v2Request(localUrl(fastPort, "/")), "c", std::to_string(fastId)), m_agent);
        }
        Received answer = m_inbox->take(reportOf(road, fastId));
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        ASSERT_TRUE(answer.message);
        if (road == Road::V1) {
            EXPECT_TRUE(isHttpResponse(*answer.message)) << answer.message->v1().DebugString();
        } else {
            EXPECT_TRUE(answer.message->protocol.v2().http().has_response()) << answer.message->protocol.DebugString();
        }
        EXPECT_LT(tookMs, fastTimeoutMs) << "answered after its own time-out";
    }

    // Every trickler with ids base .. base + count - 1 ends "Aborted" at its deadline.
    void expectTricklersAborted(int base, int count, Road road = Road::V1) {
        for (int i = 0; i < count; ++i) {
            const int id = base + i;
            Received ended = m_inbox->take(reportOf(road, id));
            ASSERT_TRUE(ended.message) << id;
            if (road == Road::V1) {
                ASSERT_TRUE(isHttpException(*ended.message)) << ended.message->v1().DebugString();
                EXPECT_EQ(ended.message->v1().http_exception().message(), "Aborted");
            } else {
                const agent::v2::HttpMsg& http = ended.message->protocol.v2().http();
                ASSERT_TRUE(http.has_http_exception()) << ended.message->protocol.DebugString();
                EXPECT_EQ(http.http_exception().type(), agent::v2::HttpException::HTTP_REQUEST_TIMEOUT);
                EXPECT_EQ(http.http_exception().message(), "Aborted");
            }
        }
    }

    static TestCertificates* s_certificates;
    static Poco::Net::Context::Ptr s_context;
};
TestCertificates* TricklingDeviceTest::s_certificates = nullptr;
Poco::Net::Context::Ptr TricklingDeviceTest::s_context;

struct TrickledResponse {
    const char* name;
    std::string response;
    bool closeAfter;
    std::string body;
};

TEST_F(TricklingDeviceTest, AResponseSentAFewBytesAtATimeIsReadWhole) {
    const TrickledResponse cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nX-Device: slow\r\nContent-Length: 11\r\n\r\nhello world", false,
         "hello world"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false,
         "hello world"},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", false, "hello"},
        {"until close", "HTTP/1.0 200 OK\r\nX-Device: slow\r\n\r\nto the end", true, "to the end"},
        {"interim head first", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, "ok"},
        {"no body", "HTTP/1.1 204 No Content\r\nX-Device: slow\r\n\r\n", false, ""},
    };
    int id = 60;
    for (const bool tls : {false, true}) {
        for (const TrickledResponse& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
            TricklingDevice device(c.response, std::chrono::milliseconds(2), 3, c.closeAfter, 0, serverTls(tls));
            Received reply = runRequest(requestWithTimeout(id, device.port(), 20000, tls), id);
            ++id;
            ASSERT_TRUE(reply.message);
            ASSERT_TRUE(isHttpResponse(*reply.message)) << reply.message->v1().DebugString();
            const HttpResponse& response = reply.message->v1().http_message().response();
            EXPECT_EQ(response.entity().data(), c.body);
        }
    }
}

TEST_F(TricklingDeviceTest, AHeadCutOffByTheDevicesCloseIsAFailureNotAResponse) {
    TricklingDevice device("HTTP/1.1 200 OK\r\nX-Cut: of", std::chrono::milliseconds(2), 4, true);
    Received reply = runRequest(requestWithTimeout(70, device.port(), 20000), 70);
    ASSERT_TRUE(reply.message);
    ASSERT_TRUE(isHttpException(*reply.message)) << reply.message->v1().DebugString();
    EXPECT_NE(reply.message->v1().http_exception().message(), "Aborted");
}

struct Starvation {
    const char* name;
    std::string response;  // never all sent within the trickling time-out
    size_t upFront;
    bool tls;
};

TEST_F(TricklingDeviceTest, TricklingDevicesLeaveAFastDevicesRequestAnsweredWithinItsOwnTimeOut) {
    // More trickling devices than the sessions pool has threads: were each to
    // hold a thread while its response trickles in, the fast request would
    // wait for the trickling ones' time-out before a thread even took it.
    constexpr int kThreads = 3;
    constexpr int kTrickling = 4 * kThreads;
    constexpr int64_t kTricklingTimeoutMs = 6000;
    constexpr int64_t kFastTimeoutMs = 2000;
    const Starvation cases[] = {
        {"head", "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(1000, 'a'), 1, false},
        {"body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 41, false},
        // The device's record never completes: the TLS layer has part of it
        // and wants the rest.
        {"head over TLS", "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(1000, 'a'), 0, true},
        {"body over TLS", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 41, true},
    };
    // The cases run side by side, each with its own pool, devices and ids:
    // most of a case's time is its tricklers' time-out, which they then
    // wait out together.
    struct Run {
        const Starvation& c;
        int base;
        DispatcherPtr services;
        ActorRef manager;
        std::unique_ptr<TricklingDevice> trickling;
        std::unique_ptr<CannedServer> fast;
    };
    std::vector<Run> runs;
    int base = 1000;
    for (const Starvation& c : cases) {
        Run run{c, base, makeDispatcher(kThreads, "service"), {}, nullptr, nullptr};
        run.manager = Actor::actorOf(HttpManager::props(), m_agent, "ServiceHttp" + std::to_string(base), run.services);
        run.trickling = std::make_unique<TricklingDevice>(c.response, std::chrono::milliseconds(100), 1, false,
                                                          c.upFront, serverTls(c.tls));
        run.fast = std::make_unique<CannedServer>(std::vector<std::string>{kOk});
        sendTricklers(run.manager, base, kTrickling, run.trickling->port(), kTricklingTimeoutMs, c.tls);
        runs.push_back(std::move(run));
        base += 100;
    }
    for (const Run& run : runs) {
        SCOPED_TRACE(run.c.name);
        ASSERT_TRUE(run.trickling->waitForRequests(kTrickling));
        // Every exchange is well into its trickling response (a fast device
        // asked before they get there is served before any of them waits).
        ASSERT_TRUE(run.trickling->waitForTrickled(kTrickling, 3));
    }
    for (const Run& run : runs) {
        SCOPED_TRACE(run.c.name);
        // Not one of the pool's threads waits for a device meanwhile.
        EXPECT_EQ(run.services->stats().blockers, 0u);
        ASSERT_NO_FATAL_FAILURE(
            expectFastAnswered(run.manager, run.base + kTrickling, run.fast->port(), kFastTimeoutMs));
    }
    for (const Run& run : runs) {
        SCOPED_TRACE(run.c.name);
        ASSERT_NO_FATAL_FAILURE(expectTricklersAborted(run.base, kTrickling));
        stopAndWait(run.manager);
    }
}

TEST_F(TricklingDeviceTest, DevicesTricklingTheirTlsHandshakeHoldNoThread) {
    // The handshake goes through the select actor as the response does: a
    // device that sends its certificate a byte at a time is waited for
    // within the exchange's deadline, not on one of the pool's threads.
    constexpr int kThreads = 3;
    constexpr int kTrickling = 4 * kThreads;
    constexpr int64_t kTricklingTimeoutMs = 6000;
    constexpr int64_t kFastTimeoutMs = 2000;
    DispatcherPtr services = makeDispatcher(kThreads, "service");
    ActorRef manager = Actor::actorOf(HttpManager::props(), m_agent, "ServiceHttp", services);
    TricklingDevice trickling("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", std::chrono::milliseconds(100), 1,
                              false, 0, serverTls(true), true);
    CannedServer fast({kOk});
    constexpr int base = 2000;
    sendTricklers(manager, base, kTrickling, trickling.port(), kTricklingTimeoutMs, true);
    ASSERT_TRUE(trickling.waitForTrickled(kTrickling, 3));
    EXPECT_EQ(services->stats().blockers, 0u);
    ASSERT_NO_FATAL_FAILURE(
        expectFastAnsweredAndTricklersAborted(manager, base, kTrickling, fast.port(), kFastTimeoutMs));
    stopAndWait(manager);
}

TEST_F(TricklingDeviceTest, ProxiesSilentOrTricklingTheirTunnelAnswerHoldNoThreadAndEndAtTheDeadline) {
    // HTTPS through the configured proxy asks it for a tunnel first. Its
    // answer is waited for through the select actor within the exchange's
    // deadline, as a device's response is: a proxy that never answers, or
    // answers a byte at a time, holds none of the pool's threads, and the
    // request ends "Aborted" at its time-out.
    constexpr int kThreads = 3;
    constexpr int kTrickling = 4 * kThreads;
    constexpr int64_t kTricklingTimeoutMs = 6000;
    constexpr int64_t kFastTimeoutMs = 2000;
    struct ProxyCase {
        const char* name;
        std::chrono::milliseconds pace;
        bool trickles;
    };
    const ProxyCase cases[] = {
        {"silent proxy", std::chrono::hours(1), false},
        {"trickling proxy", std::chrono::milliseconds(100), true},
    };
    const std::string grant = "HTTP/1.1 200 Connection established\r\nX-Slow: " + std::string(1000, 'a');
    int base = 2100;
    for (const ProxyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TricklingDevice proxy(grant, c.pace);
        setKey("proxy-type", "http");
        setKey("proxy-host", "127.0.0.1");
        setKey("proxy-port", std::to_string(proxy.port()));
        DispatcherPtr services = makeDispatcher(kThreads, "service");
        ActorRef manager = Actor::actorOf(HttpManager::props(), m_agent, "ServiceHttp", services);
        CannedServer fast({kOk});
        sendTricklers(manager, base, kTrickling, fast.port(), kTricklingTimeoutMs, true, true);
        // Every tunnel has been asked for (and, from the trickling proxy, its
        // answer has begun).
        ASSERT_TRUE(proxy.waitForRequests(kTrickling));
        if (c.trickles) {
            ASSERT_TRUE(proxy.waitForTrickled(kTrickling, 3));
        }
        EXPECT_EQ(services->stats().blockers, 0u);
        // The fast request does not ask for the proxy.
        ASSERT_NO_FATAL_FAILURE(
            expectFastAnsweredAndTricklersAborted(manager, base, kTrickling, fast.port(), kFastTimeoutMs));
        stopAndWait(manager);
        base += 100;
    }
}

TEST_F(TricklingDeviceTest, ADeviceTricklingItsTlsHandshakeThroughTheProxysTunnelHoldsNoThread) {
    // The proxy grants the tunnel at once; the device behind it then sends
    // its handshake a byte at a time. The handshake in the tunnel goes
    // through the select actor as a direct one does.
    constexpr int kThreads = 3;
    constexpr int kTrickling = 4 * kThreads;
    constexpr int64_t kTricklingTimeoutMs = 6000;
    constexpr int64_t kFastTimeoutMs = 2000;
    TricklingDevice trickling(kOk, std::chrono::milliseconds(100), 1, false, 0, serverTls(true), true);
    LoopbackProxy proxy;
    setKey("proxy-type", "http");
    setKey("proxy-host", "127.0.0.1");
    setKey("proxy-port", std::to_string(proxy.port()));
    DispatcherPtr services = makeDispatcher(kThreads, "service");
    ActorRef manager = Actor::actorOf(HttpManager::props(), m_agent, "ServiceHttp", services);
    CannedServer fast({kOk});
    constexpr int base = 2300;
    sendTricklers(manager, base, kTrickling, trickling.port(), kTricklingTimeoutMs, true, true);
    ASSERT_TRUE(trickling.waitForTrickled(kTrickling, 3));
    EXPECT_EQ(proxy.carried(), kTrickling);
    EXPECT_EQ(services->stats().blockers, 0u);
    ASSERT_NO_FATAL_FAILURE(
        expectFastAnsweredAndTricklersAborted(manager, base, kTrickling, fast.port(), kFastTimeoutMs));
    stopAndWait(manager);
}

// Routed v2 requests keep the library's request time-out of 60 s. The
// timer's clock is a manual one: the trickling requests' deadlines pass only
// when the test moves it, so while it stands still nothing but a free thread
// can answer the fast request.
class TricklingRoutedRequestTest : public TricklingDeviceTest {
protected:
    void SetUp() override {
        m_clock = std::make_shared<ManualTimerClock>();
        setActorSystemTimerClock(m_clock);
        TricklingDeviceTest::SetUp();
    }
    void TearDown() override {
        TricklingDeviceTest::TearDown();
        setActorSystemTimerClock(nullptr);
    }

    std::shared_ptr<ManualTimerClock> m_clock;
};

TEST_F(TricklingRoutedRequestTest, TwoHundredTricklingDevicesLeaveAFastDevicesRoutedRequestAnswered) {
    constexpr int kThreads = 3;
    constexpr int kTrickling = 200;
    constexpr int64_t kV2TimeoutMs = 60000;
    // Far within the fast request's own time-out.
    constexpr int64_t kFastAnswerMs = 5000;
    const Starvation cases[] = {
        {"head", "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(1000, 'a'), 1, false},
        {"body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 41, false},
        {"head over TLS", "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(1000, 'a'), 0, true},
        {"body over TLS", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 41, true},
    };
    int base = 3000;
    for (const Starvation& c : cases) {
        SCOPED_TRACE(c.name);
        DispatcherPtr services = makeDispatcher(kThreads, "service");
        ActorRef service = Actor::actorOf(HttpService::props(), m_agent,
                                          "AgentControl_HttpService" + std::to_string(base), services);
        TricklingDevice trickling(c.response, std::chrono::milliseconds(100), 1, false, c.upFront, serverTls(c.tls));
        CannedServer fast({kOk});
        const std::string scheme = c.tls ? "https" : "http";
        for (int i = 0; i < kTrickling; ++i) {
            send(service, routedRequest(v2Request(localUrl(trickling.port(), "/", scheme)), "c", std::to_string(base + i)),
                 m_agent);
        }
        ASSERT_TRUE(trickling.waitForRequests(kTrickling));
        ASSERT_TRUE(trickling.waitForTrickled(kTrickling, 3));
        EXPECT_EQ(services->stats().blockers, 0u);
        ASSERT_NO_FATAL_FAILURE(expectFastAnsweredAndTricklersAborted(
            service, base, kTrickling, fast.port(), kFastAnswerMs, Road::Routed,
            [this] { m_clock->advanceMs(kV2TimeoutMs + 1000); }));
        stopAndWait(service);
        base += 1000;
    }
}

}  // namespace
