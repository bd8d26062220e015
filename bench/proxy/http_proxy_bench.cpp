// v1 HTTP request sessions, a connection session's sequential requests and
// large bodies, against the nginx that bench/proxy/run.sh starts (its port in
// NGINX_PORT) and compares with wrk. A smoke run without it talks to a
// stand-in origin of its own.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/proxy/HttpManagerBase.h"
#include "agentlib/proxy/ProxyServiceProps.h"
#include "../net/session_bench_support.h"
#include "../support/BenchSmoke.h"
#include "stand_in_origin.h"

namespace {

int nginxPort() {
    const char* port = std::getenv("NGINX_PORT");
    return port ? std::atoi(port) : 0;
}

// The port of the origin the current case talks to.
int g_originPort = 0;

// Replies that carried no response: counted apart so that a run of failures
// never reads as speed; the first one's text goes to stderr.
std::atomic<int64_t> g_failures{0};
void noteFailure(const std::string& what) {
    if (g_failures.fetch_add(1) == 0) std::fprintf(stderr, "first failure: %s\n", what.c_str());
}

int64_t responseBytes(const HttpMessage& message) {
    const HttpResponse& response = message.response();
    if (response.status() != 200) noteFailure("status " + std::to_string(response.status()));
    return static_cast<int64_t>(response.entity().data().size());
}

std::shared_ptr<Message> getRequest(int id, const std::string& path) {
    auto message = newMessage(id);
    HttpCreateRequestSession* create =
        message->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_request_session();
    create->set_create_for(id);
    HttpRequest* request = create->mutable_request();
    request->set_method(HttpRequest::METHOD_GET);
    request->set_protocol(HTTP_1_1);
    request->set_uri("http://127.0.0.1:" + std::to_string(g_originPort) + path);
    return message;
}

// Counts replies inside a driver and hands the totals to the waiting thread
// once, at the last one: a wake-up of that thread per reply would be the
// harness's cost, which wrk does not pay.
class ReplyCount {
public:
    ReplyCount(Tally* tally, int total) : m_tally(tally), m_total(total) {}
    void add(int64_t bytes) {
        m_bytes += bytes;
        if (++m_replies < m_total) return;
        std::lock_guard<std::mutex> guard(m_tally->lock);
        m_tally->bytes += m_bytes;
        m_tally->messages += m_replies;
        m_tally->changed.notify_all();
    }
    int replies() const { return m_replies; }

private:
    Tally* m_tally;
    int m_total;
    int64_t m_bytes = 0;
    int m_replies = 0;
};

// Keeps `concurrency` request sessions in flight through an HTTP manager
// until `total` have answered.
class RequestDriver : public Actor {
public:
    using Actor::receive;
    RequestDriver(Tally* tally, DispatcherPtr services, int total, int concurrency, std::string path)
        : m_count(tally, total),
          m_services(std::move(services)),
          m_total(total),
          m_concurrency(concurrency),
          m_path(std::move(path)) {}
    void preStart() override {
        m_manager = actorOf(HttpManager::props(), "BenchHttp", m_services);
        for (int i = 0; i < m_concurrency && m_sent < m_total; ++i) sendNext();
    }
    void receive(int, const HttpMessage& message) override {
        m_count.add(responseBytes(message));
        if (m_sent < m_total) sendNext();
    }
    void receive(int, const HttpException& failure) override {
        noteFailure("HttpException " + failure.message());
        m_count.add(0);
        if (m_sent < m_total) sendNext();
    }
    void receive(int, const TcpEvent& event) override {
        noteFailure("TcpEvent " + event.ShortDebugString());
        m_count.add(0);
        if (m_sent < m_total) sendNext();
    }

private:
    void sendNext() { tell(m_manager, getRequest(++m_sent, m_path), self()); }

    ReplyCount m_count;
    DispatcherPtr m_services;
    int m_total;
    int m_concurrency;
    std::string m_path;
    int m_sent = 0;
    ActorRef m_manager;
};

// One connection session, `total` requests one after the other.
class ConnectionDriver : public Actor {
public:
    using Actor::receive;
    ConnectionDriver(Tally* tally, DispatcherPtr services, int total)
        : m_count(tally, total), m_services(std::move(services)), m_total(total) {}
    void preStart() override {
        m_manager = actorOf(HttpManager::props(), "BenchHttp", m_services);
        auto open = newMessage(1);
        HttpCreateConnectionSession* create =
            open->protocol.mutable_v1()->mutable_http_proxy_control()->mutable_create_connection_session();
        create->set_create_for(1);
        *create->mutable_request()->mutable_remote_address() =
            fromSocketAddress(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(g_originPort)));
        create->mutable_request()->set_ssl_encryption(false);
        tell(m_manager, open, self());
    }
    void receive(int, const TcpEvent& event) override {
        if (!event.has_connected()) noteFailure("TcpEvent " + event.ShortDebugString());
        m_session = sender();
        if (event.has_connected()) sendNext();
    }
    void receive(int, const HttpMessage& message) override {
        m_count.add(responseBytes(message));
        if (++m_done < m_total) sendNext();
    }
    void receive(int, const HttpException& failure) override {
        noteFailure("HttpException " + failure.message());
        m_count.add(0);
    }

private:
    void sendNext() {
        auto message = newMessage(1);
        HttpRequest* request = message->protocol.mutable_v1()->mutable_http_message()->mutable_request();
        request->set_method(HttpRequest::METHOD_GET);
        request->set_protocol(HTTP_1_1);
        request->set_uri("/1k");
        tell(m_session, message, self());
    }

    ReplyCount m_count;
    DispatcherPtr m_services;
    int m_total;
    int m_done = 0;
    ActorRef m_manager;
    ActorRef m_session;
};

long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <class Driver, class... Args>
void runDriver(benchmark::State& state, int total, Args... args) {
    g_originPort = nginxPort();
    if (g_originPort == 0 && benchSmoke()) {
        // One for the whole run, never stopped: stopping Poco's server joins
        // each connection thread still busy, for up to ten seconds each.
        static StandInOrigin* const standIn = new StandInOrigin;
        g_originPort = standIn->port();
    }
    if (g_originPort == 0) {
        state.SkipWithError("skipped: NGINX_PORT not set; run bench/proxy/run.sh");
        return;
    }
    initNetworkSecurity();
    registerProxyServiceProps();
    SessionBenchSystem system;
    system.start();
    // As in the agent: the HTTP manager, its sessions and workers on the
    // "service" dispatcher; the driver and the select actor on the default one.
    DispatcherPtr services = makeDispatcher(config().getInt("service-dispatch-threads"), "service");
    int64_t bytes = 0;
    uint64_t poolThreads = 0;
    uint64_t servicePoolThreads = 0;
    g_failures = 0;
    for (auto _ : state) {
        Tally tally;
        ActorRef driver = Actor::detachedActorOf(
            Props([&tally, services, total, args...]() -> Actor* {
                return new Driver(&tally, services, total, args...);
            }),
            "Driver", defaultDispatcher());
        tally.waitUntil([total](Tally& t) { return t.messages >= total; }, std::chrono::minutes(5));
        bytes += tally.bytes;
        // A pool grows only when a thread blocks: how large they grew is part
        // of the figure.
        poolThreads = std::max(poolThreads, defaultDispatcher()->stats().threads);
        servicePoolThreads = std::max(servicePoolThreads, services->stats().threads);
        driver->tell(ActorRef(), Actor::POISON_PILL);
        ActorCell::awaitTermination(driver);
    }
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(total) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(bytes);
    state.counters["failed"] = static_cast<double>(g_failures.load());
    state.counters["pool_threads"] = static_cast<double>(poolThreads);
    state.counters["service_threads"] = static_cast<double>(servicePoolThreads);
    state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKb()) / 1024.0;
    // A smoke run shows that the harness works: a reply without a response
    // is a broken harness there, where a measurement counts it apart.
    if (benchSmoke() && g_failures.load() > 0) state.SkipWithError("replies without a response; see the first failure");
}

void BM_RequestSessionsConcurrency100(benchmark::State& state) {
    runDriver<RequestDriver>(state, fullOrSmoke(4000, 400), 100, std::string("/1k"));
}
BENCHMARK(BM_RequestSessionsConcurrency100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(fullOrSmoke(3, 1));

void BM_ConnectionSessionSequential(benchmark::State& state) {
    runDriver<ConnectionDriver>(state, fullOrSmoke(4000, 400));
}
BENCHMARK(BM_ConnectionSessionSequential)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(fullOrSmoke(3, 1));

void BM_LargeBodies100x10MiB(benchmark::State& state) {
    runDriver<RequestDriver>(state, fullOrSmoke(100, 10), 100, std::string("/10m"));
}
BENCHMARK(BM_LargeBodies100x10MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(fullOrSmoke(3, 1));

}  // namespace
