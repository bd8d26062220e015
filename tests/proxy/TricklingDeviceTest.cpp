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
#include <map>
#include <mutex>
#include <thread>

#include "LoopbackListener.h"
#include "agentlib/proxy/HttpManagerBase.h"
#include "proxy/HttpTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Every connection, once its request head is in, is sent the first
// `upFront` bytes of `response` at once and the rest a few bytes every
// `pace`; a connection whose response is all sent stays open unless
// `closeAfter`. One thread, one poll loop.
class TricklingDevice {
public:
    TricklingDevice(std::string response, std::chrono::milliseconds pace, size_t bytesPerStep = 1,
                    bool closeAfter = false, size_t upFront = 0)
        : m_listener(loopbackListener()),
          m_response(std::move(response)),
          m_upFront(std::min(upFront, m_response.size())),
          m_pace(pace),
          m_step(bytesPerStep),
          m_closeAfter(closeAfter) {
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

    // Waits for `count` request heads since the start.
    bool waitForRequests(int count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_requests >= count; });
    }

    // Waits until `count` connections have been sent `bytes` trickled bytes
    // after the bytes sent at once.
    bool waitForTrickled(int count, size_t bytes) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_trickledBytes = bytes;
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_trickled >= count; });
    }

private:
    struct Connection {
        std::string head;
        bool answering = false;
        size_t sent = 0;
    };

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
                if (fd >= 0) m_connections[fd];
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                char buffer[4096];
                const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    close(fd);
                    m_connections.erase(fd);
                    continue;
                }
                Connection& c = m_connections[fd];
                if (c.answering) continue;
                c.head.append(buffer, static_cast<size_t>(n));
                if (c.head.find("\r\n\r\n") == std::string::npos) continue;
                c.answering = true;
                if (m_upFront > 0 && send(fd, m_response.data(), m_upFront, MSG_NOSIGNAL) > 0) c.sent = m_upFront;
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_requests;
                m_changed.notify_all();
            }
            if (Clock::now() < next) continue;
            next = Clock::now() + m_pace;
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                Connection& c = it->second;
                if (c.answering && c.sent < m_response.size()) {
                    const size_t n = std::min(m_step, m_response.size() - c.sent);
                    if (send(it->first, m_response.data() + c.sent, n, MSG_NOSIGNAL) > 0) c.sent += n;
                    if (c.sent == m_response.size() && m_closeAfter) {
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
                if (c.answering && c.sent >= m_upFront + m_trickledBytes) ++m_trickled;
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

std::shared_ptr<Message> requestWithTimeout(int id, int port, int64_t timeoutMs) {
    HttpRequest request = v1Request("/");
    auto message = requestSession(id, request);
    HttpHostConnectorSetup* setup = createOf(message).mutable_setup();
    setup->set_host("127.0.0.1");
    setup->set_port(port);
    setup->mutable_settings()->mutable_connection_settings()->mutable_request_timeout()->set_nsec(timeoutMs *
                                                                                                  1000000);
    return message;
}

class TricklingDeviceTest : public HttpProxyTest {};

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
    for (const TrickledResponse& c : cases) {
        SCOPED_TRACE(c.name);
        TricklingDevice device(c.response, std::chrono::milliseconds(2), 3, c.closeAfter);
        Received reply = runRequest(requestWithTimeout(id, device.port(), 20000), id);
        ++id;
        ASSERT_TRUE(reply.message);
        ASSERT_TRUE(isHttpResponse(*reply.message)) << reply.message->v1().DebugString();
        const HttpResponse& response = reply.message->v1().http_message().response();
        EXPECT_EQ(response.entity().data(), c.body);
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
        {"head", "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(1000, 'a'), 1},
        {"body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 41},
    };
    int base = 1000;
    for (const Starvation& c : cases) {
        SCOPED_TRACE(c.name);
        DispatcherPtr services = makeDispatcher(kThreads, "service");
        ActorRef manager = Actor::actorOf(HttpManager::props(), m_agent, "ServiceHttp", services);
        TricklingDevice trickling(c.response, std::chrono::milliseconds(100), 1, false, c.upFront);
        CannedServer fast({kOk});
        for (int i = 0; i < kTrickling; ++i) {
            send(manager, requestWithTimeout(base + i, trickling.port(), kTricklingTimeoutMs), m_agent);
        }
        ASSERT_TRUE(trickling.waitForRequests(kTrickling));
        // Every exchange is well into its trickling response (a fast device
        // asked before they get there is served before any of them waits).
        ASSERT_TRUE(trickling.waitForTrickled(kTrickling, 3));
        const int fastId = base + kTrickling;
        const auto sent = Clock::now();
        send(manager, requestWithTimeout(fastId, fast.port(), kFastTimeoutMs), m_agent);
        Received answer = m_inbox->take([fastId](const Message& m) { return m.id == fastId && isV1Report(m); });
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        ASSERT_TRUE(answer.message);
        EXPECT_TRUE(isHttpResponse(*answer.message)) << answer.message->v1().DebugString();
        EXPECT_LT(tookMs, kFastTimeoutMs) << "answered after its own time-out";
        for (int i = 0; i < kTrickling; ++i) {
            const int id = base + i;
            Received ended = m_inbox->take([id](const Message& m) { return m.id == id && isV1Report(m); });
            ASSERT_TRUE(ended.message) << id;
            ASSERT_TRUE(isHttpException(*ended.message)) << ended.message->v1().DebugString();
            EXPECT_EQ(ended.message->v1().http_exception().message(), "Aborted");
        }
        stopAndWait(manager);
        base += 100;
    }
}

}  // namespace
