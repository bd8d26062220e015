// A device that answers one byte at a time never lets a read time out; the
// request time-out still ends the exchange as a whole, for v1 request and
// connection sessions and for routed v2 requests. The timer's clock is a
// manual one: the deadline passes when the test moves it.

#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/SystemTimer.h"
#include "proxy/HttpTestSupport.h"

namespace {

// Takes one connection and one request, sends the start of a head and then
// one more byte every so often for as long as the client listens.
class DeadlineTricklingDevice {
public:
    DeadlineTricklingDevice() : m_listener(loopbackListener(Poco::Net::ServerSocket())) {
        m_thread = std::thread([this] { serve(); });
    }
    ~DeadlineTricklingDevice() {
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_listener.address().port(); }

    // Waits until the client's request has arrived.
    bool waitForRequest() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kHangGuard, [this] { return m_requested; });
    }

private:
    void serve() {
        while (!m_stop && !m_listener.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) {
        }
        if (m_stop) return;
        Poco::Net::StreamSocket connection = m_listener.acceptConnection();
        connection.setReceiveTimeout(Poco::Timespan(60, 0));
        std::string carry;
        if (readOneRequest(connection, carry).empty()) return;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_requested = true;
            m_changed.notify_all();
        }
        const std::string start = "HTTP/1.1 200 OK\r\nX-Slow: ";
        if (::send(connection.impl()->sockfd(), start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
        while (!m_stop) {
            if (::send(connection.impl()->sockfd(), "a", 1, MSG_NOSIGNAL) < 0) return;
            // Pacing of the peer, not a wait of the test: a byte well within
            // any read time-out.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    Poco::Net::ServerSocket m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_requested = false;
    std::thread m_thread;
};

class ExchangeDeadlineTest : public HttpProxyTest {
protected:
    void SetUp() override {
        m_clock = std::make_shared<ManualTimerClock>();
        setActorSystemTimerClock(m_clock);
        HttpProxyTest::SetUp();
    }
    void TearDown() override {
        HttpProxyTest::TearDown();
        setActorSystemTimerClock(nullptr);
    }

    std::shared_ptr<ManualTimerClock> m_clock;
};

// The request time-out in nanoseconds: far beyond the test's own guard, so
// only the deadline can end the exchange in time.
constexpr int64_t kRequestTimeoutNs = 120LL * 1000 * 1000 * 1000;
// Poco's own request time-out, which routed v2 requests keep.
constexpr int64_t kV2TimeoutMs = 60000;

}  // namespace

TEST_F(ExchangeDeadlineTest, ATricklingDeviceIsCutOffAtTheRequestTimeOut) {
    enum class Kind { RequestSession, ConnectionSession, Routed };
    struct Case {
        const char* what;
        Kind kind;
        int64_t timeoutMs;
    };
    const Case cases[] = {
        {"v1 request session", Kind::RequestSession, kRequestTimeoutNs / 1000000},
        {"v1 connection session", Kind::ConnectionSession, kRequestTimeoutNs / 1000000},
        {"routed v2 request", Kind::Routed, kV2TimeoutMs},
    };
    int id = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeadlineTricklingDevice device;
        ++id;
        std::function<bool(const Message&)> isReport;
        if (c.kind == Kind::Routed) {
            ActorRef service = Actor::actorOf(HttpService::props(), m_agent, "AgentControl_HttpService" + std::to_string(id),
                                              defaultDispatcher());
            m_services.push_back(service);
            send(service, routedRequest(v2Request(localUrl(device.port(), "/slow")), "c", std::to_string(id)), m_agent);
            isReport = isV2Http;
        } else {
            ActorRef service = m_services.empty() ? startService() : m_services.front();
            std::shared_ptr<Message> create;
            if (c.kind == Kind::RequestSession) {
                create = requestSession(id, v1Request("/slow"));
                HttpHostConnectorSetup* setup = createOf(create).mutable_setup();
                setup->set_host("127.0.0.1");
                setup->set_port(device.port());
                setup->set_ssl_encryption(false);
                setup->mutable_settings()->mutable_connection_settings()->mutable_request_timeout()->set_nsec(
                    kRequestTimeoutNs);
            } else {
                create = connectionSession(id, device.port());
                create->protocol.mutable_v1()
                    ->mutable_http_proxy_control()
                    ->mutable_create_connection_session()
                    ->mutable_request()
                    ->mutable_settings()
                    ->mutable_request_timeout()
                    ->set_nsec(kRequestTimeoutNs);
            }
            send(service, create, m_agent);
            Received registered = m_inbox->take(isAddEndpoint(id));
            ASSERT_TRUE(registered.message);
            if (c.kind == Kind::ConnectionSession) {
                Received connected = m_inbox->take([id](const Message& m) { return m.id == id && isV1Report(m); });
                ASSERT_TRUE(connected.message && connected.message->v1().tcp_event().has_connected());
                send(registered.sender, connectionRequest(id, v1Request("/slow")), m_agent);
            }
            isReport = [id](const Message& m) { return m.id == id && isV1Report(m); };
        }
        ASSERT_TRUE(device.waitForRequest());
        // Just short of the time-out, the exchange still runs.
        m_clock->advanceMs(c.timeoutMs - 1000);
        EXPECT_EQ(m_inbox->count(isReport), 0u);
        m_clock->advanceMs(2000);
        Received report = m_inbox->take(isReport);
        ASSERT_TRUE(report.message) << "no report within the test's guard";
        if (c.kind == Kind::Routed) {
            const auto& http = report.message->protocol.v2().http();
            ASSERT_TRUE(http.has_http_exception()) << report.message->protocol.ShortDebugString();
            EXPECT_EQ(http.http_exception().type(), agent::v2::HttpException::HTTP_REQUEST_TIMEOUT);
        } else {
            ASSERT_TRUE(isHttpException(*report.message)) << report.message->protocol.ShortDebugString();
            EXPECT_EQ(report.message->v1().http_exception().message(), "Aborted");
        }
    }
}
