// The non-blocking WebSocket client against the test cloud on loopback: an
// actor drives the handshake through the select actor's readiness replies,
// as the collector's WebSocket owners do.

#include <gtest/gtest.h>

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>
#include <Poco/URIStreamFactory.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "net/SelectFrontTest.h"
#include "net/SilentPeer.h"
#include "agentlib/cloud/Authentication.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/net/ExchangeGuard.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"
#include "agentlib/net/WebSocketNB.h"
#include "agentlib/net/WebSocketRedirects.h"
#include "cloudsim/lib/CloudSim.h"

using cloudsim::CloudSim;
using cloudsim::CloudSimOptions;
using cloudsim::UpgradeFault;
using Poco::Net::WebSocketNB;

namespace {

const std::string kNbSecret = "websocket-secret";
const std::string kNbPath = "/agents/00000000-0000-4000-8000-000000000001/api";

Poco::Net::Context::Ptr trustingTestCa() {
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                  cloudsim::TestCertificates::shared()->caFile(), Poco::Net::Context::VERIFY_RELAXED,
                                  9, false);
}

struct Plan {
    std::string url; // scheme and authority
    Poco::Net::Context::Ptr context;
    int connectTimeoutMs = 30000;
    std::shared_ptr<WebSocketRedirects> redirects; // follow 303/308 when set
    int sessionTimeoutMs = 30000; // the session's own time-out for each wait
};

struct Outcome {
    bool connected = false;
    bool timedOut = false;
    int calls = 0; // connectNB calls of the last attempt, the failing one included
    std::string errorName;
    std::string errorMessage;
    int errorCode = -1;
    std::optional<std::string> location; // a redirection that was not followed
    std::vector<std::string> targets;    // every attempt's URL
    bool sessionReleased = false;
    bool noDelay = false;
    bool redirectedStateZero = false;
    std::string echo;
    int echoFlags = 0;
    std::string lateCall; // text of a connectNB call after the end
};

// Runs one handshake (or a chain of them) inside an actor and reports once.
class HandshakeDriver {
public:
    explicit HandshakeDriver(Plan plan) : m_plan(std::move(plan)) {}

    Props props(std::shared_ptr<std::promise<Outcome>> done) {
        auto self = this;
        return scripted([self, done](ScriptedActor& actor) {
            actor.onStart = [self, done] { self->start(Poco::URI(self->m_plan.url + kNbPath), done); };
            actor.onMessage = [self, done](const MessagePtr& message) {
                if (!message->v1().internal().has_selecter() || self->m_finished) return;
                if (message->v1().internal().selecter().ops() == 0) {
                    self->m_outcome.timedOut = true;
                    self->finish(done);
                    return;
                }
                self->step(done);
            };
        });
    }

private:
    void start(const Poco::URI& target, const std::shared_ptr<std::promise<Outcome>>& done) {
        m_target = target;
        m_outcome.targets.push_back(target.toString());
        m_outcome.calls = 0;
        try {
            if (m_plan.redirects) m_plan.redirects->checkLimit(target.toString());
        } catch (const Poco::Exception& error) {
            fail(error, done);
            return;
        }
        std::shared_ptr<Poco::Net::HTTPClientSession> session;
        if (target.getScheme() == "https") {
            session = std::make_shared<Poco::Net::HTTPSClientSession>(target.getHost(), target.getPort(),
                                                                       m_plan.context);
        } else {
            session = std::make_shared<Poco::Net::HTTPClientSession>(target.getHost(), target.getPort());
        }
        session->setTimeout(Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(m_plan.sessionTimeoutMs) * 1000));
        auto request = std::make_shared<Poco::Net::HTTPRequest>(Poco::Net::HTTPRequest::HTTP_GET,
                                                                target.getPathEtc(), Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPBasicCredentials(Auth::signedToken(kNbSecret), "").authenticate(*request);
        m_socket = std::make_shared<WebSocketNB>(session, request, m_plan.connectTimeoutMs);
        step(done);
    }

    void step(const std::shared_ptr<std::promise<Outcome>>& done) {
        ++m_outcome.calls;
        try {
            Poco::Net::HTTPResponse response;
            if (!m_socket->connectNB(response)) return;
            m_outcome.connected = true;
            m_outcome.sessionReleased = m_socket->session() == nullptr;
            m_outcome.noDelay = m_socket->getNoDelay();
            exchangeOneFrame();
            lateCall();
            m_socket->shutdown();
        } catch (const Poco::URIRedirection& redirection) {
            m_outcome.redirectedStateZero = m_socket->state() == 0;
            m_outcome.sessionReleased = m_socket->session() == nullptr;
            if (!m_plan.redirects) {
                m_outcome.location = redirection.uri();
            } else {
                try {
                    start(m_plan.redirects->follow(m_target, redirection.uri()), done);
                    return;
                } catch (const Poco::Exception& error) {
                    fail(error, done);
                    return;
                }
            }
        } catch (const Poco::Exception& error) {
            fail(error, done);
            return;
        }
        finish(done);
    }

    void exchangeOneFrame() {
        const std::string payload = "hello";
        EXPECT_EQ(m_socket->sendFrame(payload.data(), static_cast<int>(payload.size()), 0x82), 5);
        char buffer[256];
        int flags = 0;
        // Reads never wait: until the echo is whole, the test waits for the socket.
        int n = WebSocketNB::kNoFrameYet;
        for (int waits = 0; waits < 100; ++waits) {
            n = m_socket->receiveFrame(buffer, sizeof(buffer), flags);
            if (n != WebSocketNB::kNoFrameYet) break;
            m_socket->poll(Poco::Timespan(0, 300000), Poco::Net::Socket::SELECT_READ);
        }
        if (n > 0) m_outcome.echo.assign(buffer, static_cast<size_t>(n));
        m_outcome.echoFlags = flags;
    }

    void lateCall() {
        try {
            Poco::Net::HTTPResponse response;
            m_socket->connectNB(response);
        } catch (const ActorAbortException& abort) {
            m_outcome.lateCall = abort.text();
        }
    }

    void fail(const Poco::Exception& error, const std::shared_ptr<std::promise<Outcome>>& done) {
        m_outcome.errorName = error.name();
        m_outcome.errorMessage = error.message();
        m_outcome.errorCode = error.code();
        finish(done);
    }

    void finish(const std::shared_ptr<std::promise<Outcome>>& done) {
        if (m_finished) return;
        m_finished = true;
        m_socket.reset();
        done->set_value(m_outcome);
    }

    Plan m_plan;
    Poco::URI m_target;
    std::shared_ptr<WebSocketNB> m_socket;
    Outcome m_outcome;
    bool m_finished = false;
};


// A request's head, read byte by byte so that nothing behind it is taken.
std::string readRequestHead(Poco::Net::StreamSocket& client) {
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && client.receiveBytes(&byte, 1) == 1) head += byte;
    return head;
}

// A forward proxy on loopback that serves CONNECT only: it records each
// request head, opens the tunnel and relays bytes both ways.
class TunnelProxy {
public:
    // A refusing proxy answers every CONNECT with 403 and opens nothing.
    explicit TunnelProxy(bool refuse = false) : m_server(Poco::Net::SocketAddress("127.0.0.1", 0)), m_refuse(refuse) {
        m_thread = std::thread([this] { serve(); });
    }
    ~TunnelProxy() {
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_server.address().port(); }
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_heads;
    }

private:
    void serve() {
        while (!m_stop) {
            if (!m_server.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket client = m_server.acceptConnection();
            try {
                relay(client);
            } catch (const Poco::Exception&) {
            }
        }
    }

    void relay(Poco::Net::StreamSocket& client) {
        client.setReceiveTimeout(Poco::Timespan(30, 0));
        const std::string head = readRequestHead(client);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_heads.push_back(head);
        }
        if (head.rfind("CONNECT ", 0) != 0) {
            const std::string notAllowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
            client.sendBytes(notAllowed.data(), static_cast<int>(notAllowed.size()));
            return;
        }
        if (m_refuse) {
            const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
            client.sendBytes(refused.data(), static_cast<int>(refused.size()));
            return;
        }
        std::string authority = head.substr(8, head.find(' ', 8) - 8);
        Poco::Net::StreamSocket target{Poco::Net::SocketAddress(authority)};
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        client.sendBytes(established.data(), static_cast<int>(established.size()));
        char buffer[16384];
        while (!m_stop) {
            Poco::Net::Socket::SocketList readable{client, target}, writable, failed;
            if (Poco::Net::Socket::select(readable, writable, failed, Poco::Timespan(0, 20000)) == 0) continue;
            for (auto& from : readable) {
                Poco::Net::StreamSocket source(from);
                Poco::Net::StreamSocket sink = source == client ? target : client;
                int n = source.receiveBytes(buffer, sizeof(buffer));
                if (n <= 0) return;
                sink.sendBytes(buffer, n);
            }
        }
    }

    Poco::Net::ServerSocket m_server;
    bool m_refuse;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_heads;
};

// A hostile server on loopback that reads the upgrade request and answers a
// valid 101 one byte at a time, too slowly to finish within the handshake's
// time-out.
class TricklingServer {
public:
    TricklingServer() : m_server(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        m_thread = std::thread([this] { serve(); });
    }
    ~TricklingServer() {
        m_stop = true;
        m_thread.join();
    }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_server.address().port()); }
    bool finished() const { return m_finished; }

private:
    void serve() {
        while (!m_stop && !m_server.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) {
        }
        if (m_stop) return;
        try {
            Poco::Net::StreamSocket client = m_server.acceptConnection();
            client.setReceiveTimeout(Poco::Timespan(30, 0));
            readRequestHead(client);
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "X-Padding: " + std::string(400, 'x') + "\r\n\r\n";
            for (char c : answer) {
                if (m_stop) return;
                // The peer's pace, not a wait of the test.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                client.sendBytes(&c, 1, MSG_NOSIGNAL);
            }
            m_finished = true;
        } catch (const Poco::Exception&) {
            // The client gave up and closed.
        }
    }

    Poco::Net::ServerSocket m_server;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// A server on loopback that completes the upgrade properly and then sends
// scripted bytes as its frames; it records the status of the close frame
// the client answers with (0: none).
class ScriptedFrameServer {
public:
    explicit ScriptedFrameServer(std::string frames)
        : m_server(Poco::Net::SocketAddress("127.0.0.1", 0)), m_frames(std::move(frames)) {
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedFrameServer() { m_thread.join(); }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_server.address().port()); }
    int closeStatus() {
        m_thread.join();
        m_thread = std::thread([] {});
        return m_closeStatus;
    }

private:
    void serve() {
        try {
            Poco::Net::StreamSocket client = m_server.acceptConnection();
            client.setReceiveTimeout(Poco::Timespan(30, 0));
            const std::string head = readRequestHead(client);
            const std::string marker = "Sec-WebSocket-Key: ";
            const size_t at = head.find(marker) + marker.size();
            const std::string key = head.substr(at, head.find("\r\n", at) - at);
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Accept: " + WebSocketNB::computeAccept(key) + "\r\n\r\n";
            client.sendBytes(answer.data(), static_cast<int>(answer.size()));
            client.sendBytes(m_frames.data(), static_cast<int>(m_frames.size()));
            // The client's "hello" first (masked, 5 bytes), then its close.
            char frame[64];
            for (int i = 0; i < 2; ++i) {
                unsigned char header[2];
                if (readAll(client, reinterpret_cast<char*>(header), 2) != 2) return;
                const int length = header[1] & 0x7f;
                char mask[4];
                if (readAll(client, mask, 4) != 4 || readAll(client, frame, length) != length) return;
                for (int j = 0; j < length; ++j) frame[j] = static_cast<char>(frame[j] ^ mask[j % 4]);
                if ((header[0] & 0x0f) == 0x8 && length >= 2) {
                    m_closeStatus = (static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]);
                    return;
                }
            }
        } catch (const Poco::Exception&) {
        }
    }

    static int readAll(Poco::Net::StreamSocket& socket, char* into, int size) {
        int got = 0;
        while (got < size) {
            const int n = socket.receiveBytes(into + got, size - got);
            if (n <= 0) break;
            got += n;
        }
        return got;
    }

    Poco::Net::ServerSocket m_server;
    std::string m_frames;
    int m_closeStatus = 0;
    std::thread m_thread;
};

class WebSocketNBTest : public SelectFrontTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        initNetworkTest();
        setKey("proxy-type", "");
        startWithSelectFront();
    }

    void TearDown() override {
        stopSystemWakingTheSelectActor();
        // The actors used them until the system ended.
        m_drivers.clear();
        Selecter::resetGlobal();
        ActorTest::TearDown();
    }

    Outcome run(Plan plan, std::chrono::milliseconds hangGuard = kHangGuard) {
        auto driver = std::make_shared<HandshakeDriver>(std::move(plan));
        m_drivers.push_back(driver);
        auto done = std::make_shared<std::promise<Outcome>>();
        auto result = done->get_future();
        spawn(driver->props(done), "Driver" + std::to_string(m_drivers.size()));
        if (result.wait_for(hangGuard) != std::future_status::ready) {
            ADD_FAILURE() << "handshake never ended";
            return {};
        }
        return result.get();
    }

    // The collector's proxy settings: basic authentication at a proxy on
    // loopback.
    void useBasicProxy(int port, const std::string& user, const std::string& password) {
        setKey("proxy-type", "basic");
        setKey("proxy-host", "127.0.0.1");
        setKey("proxy-port", std::to_string(port));
        setKey("proxy-user", user);
        setKey("proxy-pass", password);
    }

    static CloudSimOptions options(bool tls) {
        CloudSimOptions result;
        result.tls = tls;
        return result;
    }

    static Plan planFor(const CloudSim& sim) {
        Plan plan;
        plan.url = sim.baseUrl();
        if (sim.tls()) plan.context = trustingTestCa();
        return plan;
    }

    std::vector<std::shared_ptr<HandshakeDriver>> m_drivers;
};

} // namespace

TEST(WebSocketNBKeys, KeyIsFreshBase64OfSixteenBytes) {
    std::string a = WebSocketNB::createKey();
    std::string b = WebSocketNB::createKey();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.substr(22), "==");
    EXPECT_NE(a, b);
}

TEST(WebSocketNBKeys, AcceptFollowsRfc6455Example) {
    EXPECT_EQ(WebSocketNB::computeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketNBKeys, AssigningAPlainSocketIsRefused) {
    WebSocketNB socket(std::make_shared<Poco::Net::HTTPClientSession>("127.0.0.1", 1),
                       std::make_shared<Poco::Net::HTTPRequest>(), 0);
    Poco::Net::StreamSocket plain;
    try {
        socket = plain;
        FAIL() << "assignment accepted";
    } catch (const Poco::InvalidArgumentException& error) {
        EXPECT_EQ(error.message(), "Cannot assign incompatible socket");
    }
}

class WebSocketNBSchemeTest : public WebSocketNBTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebSocketNBSchemeTest, HandshakeCompletesAndFramesFlow) {
    CloudSim sim(options(GetParam()));
    sim.setSecret(kNbSecret);
    Outcome outcome = run(planFor(sim));
    ASSERT_TRUE(outcome.connected) << outcome.errorName << ": " << outcome.errorMessage;
    EXPECT_EQ(outcome.calls, 3);
    EXPECT_TRUE(outcome.sessionReleased);
    // Small frames go out at once, not after the peer's delayed acknowledgement.
    EXPECT_TRUE(outcome.noDelay);
    EXPECT_EQ(outcome.echo, "hello");
    EXPECT_EQ(outcome.echoFlags, 0x82);
    EXPECT_EQ(outcome.lateCall, "WebSocketNB::connectNB bad state");
    ASSERT_TRUE(sim.waitFor([](const auto& records) { return !records.empty() && records[0].closeFrameReceived; }));
    auto record = sim.connection(0);
    EXPECT_TRUE(record.handshakeProblems.empty());
    EXPECT_TRUE(record.tokenValid) << record.tokenProblem;
    EXPECT_EQ(record.path, kNbPath);
    EXPECT_EQ(record.closeStatus, 1000);
}

TEST_P(WebSocketNBSchemeTest, Redirects303And308AreFollowed) {
    CloudSim sim(options(GetParam()));
    sim.setSecret(kNbSecret);
    sim.queueFault(UpgradeFault::redirect(303, sim.baseUrl() + "/first"));
    sim.queueFault(UpgradeFault::redirect(308, "/second"));
    Plan plan = planFor(sim);
    plan.redirects = std::make_shared<WebSocketRedirects>(20);
    Outcome outcome = run(plan);
    ASSERT_TRUE(outcome.connected) << outcome.errorName << ": " << outcome.errorMessage;
    ASSERT_EQ(outcome.targets.size(), 3u);
    EXPECT_EQ(outcome.targets[1], sim.baseUrl() + "/first");
    EXPECT_EQ(outcome.targets[2], sim.baseUrl() + "/second");
    EXPECT_EQ(plan.redirects->count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, WebSocketNBSchemeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// Each bad answer to the upgrade request gives its own exception.
struct BadAnswer {
    std::string name;
    UpgradeFault fault;
    std::string message;
    int code;
};

class WebSocketNBBadAnswerTest : public WebSocketNBTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(WebSocketNBBadAnswerTest, GivesTheExceptionText) {
    CloudSim sim;
    sim.setSecret(kNbSecret);
    sim.setFault(GetParam().fault);
    Outcome outcome = run(planFor(sim));
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.calls, 3);
    EXPECT_EQ(outcome.errorName, "WebSocket Exception");
    EXPECT_EQ(outcome.errorMessage, GetParam().message);
    EXPECT_EQ(outcome.errorCode, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WebSocketNBBadAnswerTest,
    ::testing::Values(
        BadAnswer{"Unauthorized", UpgradeFault::answer(401), "Not authorized", 6},
        BadAnswer{"Forbidden", UpgradeFault::answer(403), "Cannot upgrade to WebSocket connection: Forbidden", 1},
        BadAnswer{"NotFound", UpgradeFault::answer(404), "Cannot upgrade to WebSocket connection: Not Found", 1},
        BadAnswer{"PlainOk", UpgradeFault::answer(200), "The server does not understand the WebSocket protocol", 1},
        BadAnswer{"Found302", UpgradeFault::redirect(302, "http://127.0.0.1:1/x"),
                  "Cannot upgrade to WebSocket connection: Found", 1},
        BadAnswer{"Temporary307", UpgradeFault::redirect(307, "http://127.0.0.1:1/x"),
                  "Cannot upgrade to WebSocket connection: Temporary Redirect", 1},
        BadAnswer{"WrongAccept", UpgradeFault::wrongAccept(),
                  "Invalid or missing Sec-WebSocket-Accept header in handshake response", 5},
        BadAnswer{"ConnectionTokens", UpgradeFault::badConnectionHeader(),
                  "No Connection: Upgrade header in handshake response", 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebSocketNBTest, RedirectWithoutChainThrowsTheLocation) {
    CloudSim sim;
    sim.setSecret(kNbSecret);
    sim.setFault(UpgradeFault::redirect(308, "https://127.0.0.2:8443/elsewhere"));
    Outcome outcome = run(planFor(sim));
    EXPECT_FALSE(outcome.connected);
    ASSERT_TRUE(outcome.location.has_value());
    EXPECT_EQ(*outcome.location, "https://127.0.0.2:8443/elsewhere");
    EXPECT_TRUE(outcome.redirectedStateZero);
    EXPECT_TRUE(outcome.sessionReleased);
}

TEST_F(WebSocketNBTest, RefusedConnectFailsAfterTheReadinessReply) {
    CloudSim sim;
    sim.refuseConnections();
    Outcome outcome = run(planFor(sim));
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.calls, 2);
    EXPECT_EQ(outcome.errorName, "WebSocket Exception");
    EXPECT_EQ(outcome.errorMessage, Poco::Error::getMessage(ECONNREFUSED));
    EXPECT_EQ(outcome.errorCode, 0);
}

TEST_F(WebSocketNBTest, SilentServerEndsInATimeOutReply) {
    CloudSim sim;
    sim.setSecret(kNbSecret);
    sim.setFault(UpgradeFault::silence());
    Plan plan = planFor(sim);
    // Long enough that the connect and the request are surely done before
    // it (a sanitizer on a busy machine took more than 200 ms for them), so
    // the wait that runs out is the one for the answer.
    plan.connectTimeoutMs = 1000;
    Outcome outcome = run(plan);
    EXPECT_FALSE(outcome.connected);
    EXPECT_TRUE(outcome.timedOut) << outcome.errorName << ": " << outcome.errorMessage;
    EXPECT_EQ(outcome.calls, 2); // request sent; the response never came
    sim.releaseSilences();
}

TEST_F(WebSocketNBTest, DroppedConnectionIsANetworkError) {
    CloudSim sim;
    sim.setSecret(kNbSecret);
    sim.setFault(UpgradeFault::drop());
    Outcome outcome = run(planFor(sim));
    EXPECT_FALSE(outcome.connected);
    EXPECT_FALSE(outcome.errorName.empty());
    EXPECT_NE(outcome.errorName, "WebSocket Exception");
}

// Poco skips the host-name check for loopback names unless the context is
// strict, so this case uses a strict context: the right name connects, the
// certificate of another name does not.
TEST_F(WebSocketNBTest, CertificateIsCheckedAgainstTheTargetHostName) {
    auto certificates = cloudsim::TestCertificates::shared();
    Poco::Net::Context::Ptr strict =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", certificates->caFile(),
                               Poco::Net::Context::VERIFY_STRICT, 9, false);
    CloudSim right(options(true));
    right.setSecret(kNbSecret);
    Plan rightPlan = planFor(right);
    rightPlan.context = strict;
    Outcome good = run(rightPlan);
    EXPECT_TRUE(good.connected) << good.errorName << ": " << good.errorMessage;

    CloudSimOptions otherName = options(true);
    otherName.certificate = certificates->issue("other-name", "other.example", {"DNS:other.example"});
    CloudSim wrong(otherName);
    wrong.setSecret(kNbSecret);
    Plan wrongPlan = planFor(wrong);
    wrongPlan.context = strict;
    Outcome bad = run(wrongPlan);
    EXPECT_FALSE(bad.connected);
    EXPECT_FALSE(bad.errorName.empty());
    EXPECT_EQ(wrong.connectionCount(), 0u);
}

TEST_F(WebSocketNBTest, RedirectsOverTheLimitFailAndTheNextChainStartsAfresh) {
    CloudSim sim;
    sim.setSecret(kNbSecret);
    sim.setFault(UpgradeFault::redirect(308, sim.baseUrl() + "/again"));
    Plan plan = planFor(sim);
    plan.redirects = std::make_shared<WebSocketRedirects>(2);
    Outcome outcome = run(plan);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.errorName, "Too many URI redirects");
    EXPECT_EQ(outcome.errorMessage, sim.baseUrl() + "/again");
    EXPECT_EQ(outcome.targets.size(), 4u); // the first try, two followed, and the refused fourth

    // After the failed chain, a new attempt may follow up to the limit again.
    plan.redirects->reset();
    sim.setFault(UpgradeFault::none());
    sim.queueFault(UpgradeFault::redirect(303, sim.baseUrl() + "/once"));
    Outcome next = run(plan);
    EXPECT_TRUE(next.connected) << next.errorName << ": " << next.errorMessage;
    EXPECT_EQ(plan.redirects->count(), 1u);
}

TEST_F(WebSocketNBTest, RedirectFromHttpsToHttpIsRefused) {
    CloudSim secure(options(true));
    CloudSim plain;
    secure.setSecret(kNbSecret);
    plain.setSecret(kNbSecret);
    secure.setFault(UpgradeFault::redirect(308, plain.baseUrl() + kNbPath));
    Plan plan = planFor(secure);
    plan.redirects = std::make_shared<WebSocketRedirects>(20);
    Outcome outcome = run(plan);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.errorMessage, "Refused redirection from https to http: " + plain.baseUrl() + kNbPath);
    EXPECT_EQ(plain.connectionCount(), 0u);
}

TEST(WebSocketRedirectsTest, HttpToHttpsAndRelativeLocationsAreFollowed) {
    WebSocketRedirects redirects(20);
    Poco::URI start("http://127.0.0.1:8080/agents/a/api");
    EXPECT_EQ(redirects.follow(start, "https://127.0.0.1:8443/x").toString(), "https://127.0.0.1:8443/x");
    EXPECT_EQ(redirects.follow(start, "/other").toString(), "http://127.0.0.1:8080/other");
    EXPECT_EQ(redirects.count(), 2u);
    EXPECT_NO_THROW(redirects.checkLimit("u"));
}

TEST_F(WebSocketNBTest, HttpsThroughAProxyTunnelsAndChecksTheTenantCertificate) {
    TunnelProxy proxy;
    useBasicProxy(proxy.port(), "proxy-user", "proxy-pass");
    CloudSim sim(options(true));
    sim.setSecret(kNbSecret);
    Outcome outcome = run(planFor(sim));
    ASSERT_TRUE(outcome.connected) << outcome.errorName << ": " << outcome.errorMessage;
    EXPECT_EQ(outcome.echo, "hello");
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("CONNECT 127.0.0.1:" + std::to_string(sim.port()) + " HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic cHJveHktdXNlcjpwcm94eS1wYXNz"), std::string::npos);
    // The upgrade request and its token travelled inside the tenant's TLS.
    EXPECT_EQ(heads[0].find("\r\nAuthorization:"), std::string::npos);
    auto record = sim.connection(0);
    EXPECT_TRUE(record.tokenValid) << record.tokenProblem;
    EXPECT_FALSE(record.hasHeader("Proxy-Authorization"));
}

// A plain request goes to the proxy itself, as the session would send it:
// the absolute URI of the tenant and the proxy's credentials.
TEST_F(WebSocketNBTest, PlainRequestThroughAProxyNamesTheTenantAndCarriesTheProxyCredentials) {
    TunnelProxy proxy;
    useBasicProxy(proxy.port(), "proxy-user", "proxy-pass");
    Plan plan;
    // Never reached: the proxy answers a request that is not a CONNECT itself.
    plan.url = "http://127.0.0.1:9";
    Outcome outcome = run(plan);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.errorMessage, "Cannot upgrade to WebSocket connection: Method Not Allowed");
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("GET http://127.0.0.1:9" + kNbPath + " HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("\r\nHost: 127.0.0.1:9\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic cHJveHktdXNlcjpwcm94eS1wYXNz\r\n"), std::string::npos)
        << heads[0];
    EXPECT_NE(heads[0].find("\r\nUpgrade: websocket\r\n"), std::string::npos) << heads[0];
}

TEST_F(WebSocketNBTest, TunnelToAnIpv6TenantBracketsTheAddress) {
    TunnelProxy proxy(true);
    useBasicProxy(proxy.port(), "", "");
    Plan plan;
    // Never reached: the proxy refuses the tunnel.
    plan.url = "https://[2001:db8::5]:8443";
    plan.context = trustingTestCa();
    Outcome outcome = run(plan);
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.errorMessage, "Cannot establish proxy connection: Forbidden");
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("CONNECT [2001:db8::5]:8443 HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("\r\nHost: [2001:db8::5]:8443\r\n"), std::string::npos) << heads[0];
}

TEST_F(WebSocketNBTest, AnAnswerTrickledByteByByteMeetsOneDeadlineForTheWholeHandshake) {
    TricklingServer server;
    Plan plan;
    plan.url = server.baseUrl();
    plan.connectTimeoutMs = 300;
    Outcome outcome = run(plan);
    EXPECT_FALSE(outcome.connected);
    EXPECT_TRUE(outcome.timedOut || outcome.errorName == "Timeout") << outcome.errorName << ": " << outcome.errorMessage;
    // The handshake ended long before the server's answer could.
    EXPECT_FALSE(server.finished());
}

struct ServerFrames {
    std::string name;
    std::string bytes;
    std::string echo;         // the message read, when it is taken
    std::string error;        // the refusal, when it is not
    int closeStatus;          // what the client closed with
};

class WebSocketNBFrameTest : public WebSocketNBTest, public ::testing::WithParamInterface<ServerFrames> {};

TEST_P(WebSocketNBFrameTest, ServerFramesAreJoinedOrRefusedWithAClose) {
    ScriptedFrameServer server(GetParam().bytes);
    Plan plan;
    plan.url = server.baseUrl();
    Outcome outcome = run(plan);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(outcome.connected) << outcome.errorName << ": " << outcome.errorMessage;
        EXPECT_EQ(outcome.echo, GetParam().echo);
        EXPECT_EQ(outcome.echoFlags, 0x82);
    } else {
        EXPECT_EQ(outcome.errorMessage, GetParam().error);
    }
    EXPECT_EQ(server.closeStatus(), GetParam().closeStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WebSocketNBFrameTest,
    ::testing::Values(
        ServerFrames{"Fragmented", std::string("\x02\x03hel\x80\x02lo", 9), "hello", "", 1000},
        ServerFrames{"Masked", std::string("\x82\x85\0\0\0\0hello", 11), "",
                     "Refused frame from the server: masked frame from the server", 1002},
        ServerFrames{"ReservedBit", std::string("\xc2\x05hello", 7), "",
                     "Refused frame from the server: reserved bits set in a frame", 1002}),
    [](const auto& info) { return info.param.name; });

// A tenant that accepts and never answers, not even the TLS hello: the
// blocking handshake restarts its wait on every read, yet the whole of it
// ends at the one deadline.
TEST_F(WebSocketNBTest, ASilentTenantMeetsOneDeadlineForTheWholeTlsHandshake) {
    SilentPeer tenant;
    Plan plan;
    plan.url = tenant.url("https");
    plan.context = trustingTestCa();
    plan.connectTimeoutMs = 4000;
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = run(plan);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.errorName, "Timeout") << outcome.errorMessage;
    EXPECT_TRUE(tenant.waitUntilSpokenTo());
    // Short of a second read's wait (a wait per read took three deadlines).
    EXPECT_LT(took, std::chrono::milliseconds(8000));
}

// A session whose own time-out is shorter than the deadline leaves the TLS
// handshake half done (Poco 1.11 returns from a handshake whose read ran
// out as if it had ended), and the request's write carries on with it until
// the deadline shuts the socket down under that write. A session asked to
// write would answer the failed write with a connection of its own and a new
// TLS handshake that no deadline bounds (under load the same happens to the
// test above, when the read runs out just before the deadline fires): the
// request goes out on the guarded connection instead, and the handshake ends
// at the deadline with that one connection.
TEST_F(WebSocketNBTest, AWriteCutOffByTheDeadlineOpensNoSecondConnection) {
    SilentPeer tenant;
    Plan plan;
    plan.url = tenant.url("https");
    plan.context = trustingTestCa();
    plan.sessionTimeoutMs = 600;
    plan.connectTimeoutMs = 1000;
    Outcome outcome = run(plan, std::chrono::seconds(15));
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.errorName, "Timeout") << outcome.errorMessage;
    EXPECT_EQ(tenant.clients(), 1);
}

// A stop of the process while the handshake waits on a silent tenant ends
// the handshake at once, whatever its deadline.
TEST_F(WebSocketNBTest, AbortingExchangesEndsAHandshakeThatWaitsOnASilentTenant) {
    SilentPeer tenant;
    Plan plan;
    plan.url = tenant.url("https");
    plan.context = trustingTestCa();
    plan.connectTimeoutMs = 600000;
    auto driver = std::make_shared<HandshakeDriver>(plan);
    m_drivers.push_back(driver);
    auto done = std::make_shared<std::promise<Outcome>>();
    auto result = done->get_future();
    spawn(driver->props(done), "Driver");
    ASSERT_TRUE(tenant.waitUntilSpokenTo());
    abortAllExchanges();
    const bool ended = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    resumeExchanges();
    ASSERT_TRUE(ended) << "the handshake outlived the stop";
    const Outcome outcome = result.get();
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.errorName, "Timeout") << outcome.errorMessage;
}
