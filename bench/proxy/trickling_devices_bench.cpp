// 200 devices that answer an HTTP request one byte at a time, never letting
// a read time out, and one fast device asked while all 200 are in flight:
// the fast request must be answered within its own time-out, and every
// trickling request must end at its time-out as a whole, not hold a thread
// of the "service" pool for as long as the device keeps trickling.
//
// v1 request sessions through the HTTP manager on the "service" dispatcher
// (200 threads, as in the agent); devices on loopback, ports bound to 0. The
// fast request's time-out is 2 s, the trickling ones' 2 s unless given. Per round: the fast device's answer time alone and
// behind the 200, and when the 200 ended. Its own main: rounds are seconds
// long.
//
// With "tls" every device speaks TLS (a certificate made at start with the
// openssl command, not verified, as for most devices): a trickling device
// sends its handshake at once and then one large record a byte every 100 ms,
// so the client's TLS layer holds a record cut short the whole time.
//   build/bench/bench/bench_proxy_trickling_devices [rounds] [devices] [trickling time-out ms] [tls]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/net/TestCertificates.h"
#include "../../tests/proxy/MemoryTlsServer.h"
#include "../net/session_bench_support.h"
#include "../support/BenchTiming.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/proxy/HttpManagerBase.h"
#include "agentlib/proxy/ProxyServiceProps.h"

namespace {

using Clock = std::chrono::steady_clock;
// The fast request's own time-out; the trickling ones' is the third
// argument (the same 2 s by default, as in the field report).
constexpr int64_t kTimeoutMs = 2000;
int64_t g_trickleTimeoutMs = kTimeoutMs;
// The devices' server context when they speak TLS.
SSL_CTX* g_tls = nullptr;
constexpr int kFastId = 100000;

int loopbackListener(bool nonBlocking) {
    int fd = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 1024);
    return fd;
}

int portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Every connection: once its request head is in, the start of a response
// head and then one more header byte every 100 ms, for as long as the client
// keeps the connection. One thread, one poll loop; its time-out is the
// devices' pace.
class TricklingDevices {
public:
    TricklingDevices() : m_listener(loopbackListener(true)) {
        if (pipe(m_wake) != 0) std::abort();
        m_thread = std::thread([this] { serve(); });
    }
    ~TricklingDevices() {
        m_stop = true;
        (void)!write(m_wake[1], "x", 1);
        m_thread.join();
        for (auto& [fd, c] : m_connections) close(fd);
        close(m_listener);
        close(m_wake[0]);
        close(m_wake[1]);
    }
    int port() const { return portOf(m_listener); }

    // Waits until `count` requests have arrived since the start.
    bool waitForRequests(int count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_requests >= count; });
    }
    int requests() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

private:
    struct Connection {
        std::string head;
        bool answering = false;
        std::unique_ptr<MemoryTlsServer> tls;
        // Over TLS: the one record the device trickles, and how much of it left.
        std::string record;
        size_t sent = 0;
    };

    static void sendAll(int fd, const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += size_t(n);
        }
    }

    void serve() {
        auto nextByte = Clock::now();
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            for (auto& [fd, c] : m_connections) fds.push_back({fd, POLLIN, 0});
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextByte - Clock::now()).count();
            poll(fds.data(), fds.size(), int(std::max<int64_t>(wait, 0)));
            if (fds[0].revents & POLLIN) {
                for (int fd; (fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    if (g_tls) m_connections[fd].tls = std::make_unique<MemoryTlsServer>(g_tls);
                    else m_connections[fd];
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                char buffer[4096];
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                Connection& c = m_connections[fd];
                bool ok = n > 0;
                if (ok && c.tls) {
                    ok = c.tls->received(buffer, size_t(n), c.head);
                    sendAll(fd, c.tls->takeOutgoing());
                } else if (ok && !c.answering) {
                    c.head.append(buffer, size_t(n));
                }
                if (!ok) {
                    close(fd);
                    m_connections.erase(fd);
                    continue;
                }
                if (c.answering || c.head.find("\r\n\r\n") == std::string::npos) continue;
                c.answering = true;
                const std::string start = "HTTP/1.1 200 OK\r\nX-Slow: ";
                if (c.tls) {
                    // One record near the largest, never all sent in time.
                    c.tls->write(start + std::string(16000, 'a'));
                    c.record = c.tls->takeOutgoing();
                } else {
                    send(fd, start.data(), start.size(), MSG_NOSIGNAL);
                }
                std::lock_guard<std::mutex> guard(m_lock);
                ++m_requests;
                m_changed.notify_all();
            }
            if (Clock::now() >= nextByte) {
                nextByte = Clock::now() + std::chrono::milliseconds(100);
                for (auto it = m_connections.begin(); it != m_connections.end();) {
                    Connection& c = it->second;
                    const char* next = "a";
                    if (c.tls) next = c.sent < c.record.size() ? &c.record[c.sent++] : nullptr;
                    if (c.answering && next && send(it->first, next, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                        close(it->first);
                        it = m_connections.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
    }

    int m_listener;
    int m_wake[2];
    std::atomic<bool> m_stop{false};
    std::map<int, Connection> m_connections;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_requests = 0;
    std::thread m_thread;
};

// Answers every request at once with a small body and closes.
class FastDevice {
public:
    FastDevice() : m_listener(loopbackListener(false)) {
        m_thread = std::thread([this] { serve(); });
    }
    ~FastDevice() {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    int port() const { return portOf(m_listener); }

private:
    void serve() {
        for (;;) {
            const int fd = accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            SSL* tls = nullptr;
            if (g_tls) {
                tls = SSL_new(g_tls);
                SSL_set_fd(tls, fd);
                if (SSL_accept(tls) <= 0) {
                    SSL_free(tls);
                    close(fd);
                    continue;
                }
            }
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = tls ? SSL_read(tls, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, size_t(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            if (tls) {
                SSL_write(tls, answer.data(), int(answer.size()));
                SSL_shutdown(tls);
                SSL_free(tls);
            } else {
                send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(fd);
        }
    }

    int m_listener;
    std::thread m_thread;
};

std::shared_ptr<Message> requestTo(int id, int port, int64_t timeoutMs) {
    auto message = newMessage(id);
    HttpCreateRequestSession* create =
        message->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_request_session();
    create->set_create_for(id);
    HttpRequest* request = create->mutable_request();
    request->set_method(HttpRequest::METHOD_GET);
    request->set_protocol(HTTP_1_1);
    request->set_uri("/");
    HttpHostConnectorSetup* setup = create->mutable_setup();
    setup->set_host("127.0.0.1");
    setup->set_port(port);
    setup->set_ssl_encryption(g_tls != nullptr);
    setup->mutable_settings()->mutable_connection_settings()->mutable_request_timeout()->set_nsec(timeoutMs * 1000000);
    return message;
}

// What the driver saw, for the main thread.
struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    Clock::time_point start;
    std::map<int, double> endedMs;  // request id -> ms after the start
    std::map<int, bool> answered;   // request id -> a response (not a failure)
    double fastSentMs = -1;
};

class TrickleDriver : public Actor {
public:
    using Actor::receive;
    TrickleDriver(Outcome* outcome, DispatcherPtr services, int devices, int tricklePort, int fastPort)
        : m_outcome(outcome), m_services(std::move(services)), m_devices(devices), m_tricklePort(tricklePort),
          m_fastPort(fastPort) {}

    void preStart() override {
        m_manager = actorOf(HttpManager::props(), "BenchHttp", m_services);
        for (int id = 1; id <= m_devices; ++id) tell(m_manager, requestTo(id, m_tricklePort, g_trickleTimeoutMs), self());
        if (m_devices == 0) sendFast();
    }
    void receive(std::shared_ptr<Message const> const& message) override {
        if (message->id == kFastId && message->v1().has_internal() && message->v1().internal().has_agent()) {
            sendFast();
            return;
        }
        Actor::receive(message);
    }
    void receive(int id, const HttpMessage&) override { ended(id, true); }
    void receive(int id, const HttpException&) override { ended(id, false); }
    void receive(int id, const TcpEvent&) override { ended(id, false); }

private:
    void sendFast() {
        {
            std::lock_guard<std::mutex> guard(m_outcome->lock);
            m_outcome->fastSentMs = msSinceStart();
        }
        tell(m_manager, requestTo(kFastId, m_fastPort, kTimeoutMs), self());
    }
    double msSinceStart() const {
        return std::chrono::duration<double, std::milli>(Clock::now() - m_outcome->start).count();
    }
    void ended(int id, bool answered) {
        std::lock_guard<std::mutex> guard(m_outcome->lock);
        if (m_outcome->endedMs.count(id)) return;
        m_outcome->endedMs[id] = msSinceStart();
        m_outcome->answered[id] = answered;
        m_outcome->changed.notify_all();
    }

    Outcome* m_outcome;
    DispatcherPtr m_services;
    int m_devices;
    int m_tricklePort;
    int m_fastPort;
    ActorRef m_manager;
};

struct Round {
    double fastMs = -1;       // fast request: sent -> answer
    bool fastAnswered = false;
    double firstTrickleEndMs = -1, lastTrickleEndMs = -1;  // after they were sent
    int trickleEnded = 0;
    uint64_t serviceThreads = 0;
    // Pool threads inside a blocking section once all the trickling requests
    // are at their devices, as the fast one is sent.
    uint64_t blockedWhileTrickling = 0;
};

Round runRound(DispatcherPtr services, int devices) {
    TricklingDevices trickling;
    FastDevice fast;
    Outcome outcome;
    outcome.start = Clock::now();
    ActorRef driver = Actor::detachedActorOf(
        Props([&outcome, services, devices, tp = trickling.port(), fp = fast.port()]() -> Actor* {
            return new TrickleDriver(&outcome, services, devices, tp, fp);
        }),
        "TrickleDriver", defaultDispatcher());
    uint64_t blockedWhileTrickling = 0;
    if (devices > 0) {
        if (!trickling.waitForRequests(devices, std::chrono::seconds(60))) {
            std::fprintf(stderr, "only %d of %d trickling requests arrived\n", trickling.requests(), devices);
        }
        blockedWhileTrickling = services->stats().blockers;
        auto go = newMessage(kFastId);
        go->protocol.mutable_v1()->mutable_internal()->mutable_agent();
        driver->tell(ActorRef(), go);
    }
    Round round;
    round.blockedWhileTrickling = blockedWhileTrickling;
    {
        std::unique_lock<std::mutex> lock(outcome.lock);
        // Every request ends by its time-out at the latest; the limit is only
        // there to report a hang instead of waiting for ever.
        outcome.changed.wait_for(lock, std::chrono::seconds(120),
                                 [&] { return int(outcome.endedMs.size()) >= devices + 1; });
        if (outcome.endedMs.count(kFastId)) {
            round.fastMs = outcome.endedMs[kFastId] - outcome.fastSentMs;
            round.fastAnswered = outcome.answered[kFastId];
        }
        for (auto& [id, ms] : outcome.endedMs) {
            if (id == kFastId) continue;
            ++round.trickleEnded;
            round.firstTrickleEndMs = round.firstTrickleEndMs < 0 ? ms : std::min(round.firstTrickleEndMs, ms);
            round.lastTrickleEndMs = std::max(round.lastTrickleEndMs, ms);
        }
    }
    round.serviceThreads = services->stats().threads;
    driver->tell(ActorRef(), Actor::POISON_PILL);
    ActorCell::awaitTermination(driver);
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int devices = argc > 2 ? std::atoi(argv[2]) : 200;
    if (argc > 3) g_trickleTimeoutMs = std::atoll(argv[3]);
    const bool tls = argc > 4 && std::string(argv[4]) == "tls";
    initNetworkSecurity();
    TestCertificates certificates;
    Poco::Net::Context::Ptr deviceContext;
    if (tls) {
        certificates.makeCa("ca");
        certificates.makeServer("device", "ca");
        deviceContext = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, certificates.path("device.key"),
                                               certificates.path("device.pem"), "", Poco::Net::Context::VERIFY_NONE);
        g_tls = deviceContext->sslContext();
    }
    registerProxyServiceProps();
    SessionBenchSystem system;
    system.start();
    DispatcherPtr services = makeDispatcher(config().getInt("service-dispatch-threads"), "service");
    std::printf("%s; time-out of the fast request %lld ms, of the %d trickling ones %lld ms\n",
                tls ? "devices over TLS" : "plain devices", (long long)kTimeoutMs, devices,
                (long long)g_trickleTimeoutMs);
    std::printf("%5s %12s %14s %10s %16s %15s %8s %8s %6s\n", "round", "fast alone", "fast behind", "answered",
                "trickle ended", "first/last ms", "threads", "blocked", "load");
    std::vector<double> alone, behind, last;
    bool allWithin = true;
    for (int r = 0; r < rounds; ++r) {
        const Round quiet = runRound(services, 0);
        const Round loaded = runRound(services, devices);
        alone.push_back(quiet.fastMs);
        behind.push_back(loaded.fastMs);
        last.push_back(loaded.lastTrickleEndMs);
        allWithin = allWithin && loaded.fastAnswered && loaded.fastMs >= 0 && loaded.fastMs < kTimeoutMs;
        std::printf("%5d %10.1fms %12.1fms %10s %10d/%-5d %7.0f/%-7.0f %8llu %8llu %6.1f\n", r, quiet.fastMs,
                    loaded.fastMs, loaded.fastAnswered ? "yes" : "no", loaded.trickleEnded, devices,
                    loaded.firstTrickleEndMs, loaded.lastTrickleEndMs, (unsigned long long)loaded.serviceThreads,
                    (unsigned long long)loaded.blockedWhileTrickling, loadAverage());
        std::fflush(stdout);
    }
    std::printf("\nmedians: fast alone %.1f ms, fast behind %d trickling %.1f ms (its time-out %lld ms), last "
                "trickling request ended %.0f ms after it was sent; fast answered within its time-out in every "
                "round: %s\n",
                median(alone), devices, median(behind), (long long)kTimeoutMs, median(last), allWithin ? "yes" : "no");
    return allWithin ? 0 : 1;
}
