// The generic WebSocket actor and its receiver against the test cloud on
// loopback, over http and https. A small owner actor stands in for the real
// owners: it creates the actor through the factory hook, watches it and
// keeps every message it gets, so a test decides when each is released.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <Poco/Error.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agentlib/cloud/Authentication.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/net/BaseWebSocket.h"
#include "agentlib/net/BaseWebSocketProps.h"
#include "agentlib/net/BaseWebSocketReceiver.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/WebSocketNB.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/ServerFrames.h"
#include "net/TcpSessionTestSupport.h"
#include "net/UpgradeOnlyPeer.h"

using cloudsim::CloudSim;
using cloudsim::CloudSimOptions;
using cloudsim::UpgradeFault;
using Poco::Net::WebSocketNB;
using GenericWebSocket = BaseWebSocketActor<WebSocketNB, BaseWebSocketReceiver<WebSocketNB>>;

namespace {

const std::string kSecret = "generic-websocket-secret";
const std::string kPath = "/agentcontrol/controlsocket/acme/agent-1";
const std::string kName = "WebSocket_Test";

// The actor as the test builds it; the defaults are those of a quiet owner.
struct WsOptions {
    std::string url;
    std::string user;
    std::string password;
    int pingIntervalMs = 3600000;
    int receiveTimeoutS = 3600;
    bool reportPongs = false;
    bool verbose = true;
    std::string name = kName;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t connectTimeoutMs = -2; // -2: the configured one
};

// The configured minutes make any time-out test last a minute; this one
// waits as long as the test says.
class ShortTimeoutWebSocket : public GenericWebSocket {
public:
    ShortTimeoutWebSocket(const HttpRequest& description, const WsOptions& options)
        : GenericWebSocket(description, options.user, options.password, options.pingIntervalMs,
                           options.receiveTimeoutS, options.reportPongs, options.verbose, options.name),
          m_timeoutMs(options.connectTimeoutMs) {}

protected:
    int64_t connectTimeoutMs() const override { return m_timeoutMs; }

private:
    int64_t m_timeoutMs;
};

HttpRequest describe(const WsOptions& options) {
    HttpRequest description;
    description.set_method(HttpRequest::METHOD_GET);
    description.set_uri(options.url);
    description.set_protocol(HTTP_1_1);
    for (const auto& [key, value] : options.headers) {
        StringStringPair* header = description.add_headers();
        header->set_key(key);
        header->set_value(value);
    }
    return description;
}

Props webSocketProps(const WsOptions& options) {
    HttpRequest description = describe(options);
    if (options.connectTimeoutMs != -2) {
        return Props([description, options]() -> Actor* { return new ShortTimeoutWebSocket(description, options); });
    }
    return ActorProps::baseWebSocket(description, options.user, options.password, options.pingIntervalMs,
                                     options.receiveTimeoutS, options.reportPongs, options.verbose, options.name);
}

// The shared test CA, trusted by the process-wide verifying client context
// that the actor's https sessions use.
void trustTestCloudCa() { ASSERT_TRUE(cloudsim::trustSharedCaInVerifyingContext()); }

// The owner's message when its watched actor ended.
bool isEnded(const Message& m) { return &m == Actor::TERMINATED.get(); }
bool isPong(const Message& m) { return m.v1().has_ping() && m.v1().ping().typ() == PingMsg::PING_RESPONSE; }
std::function<bool(const Message&)> receivedBytes(const std::string& bytes) {
    return [bytes](const Message& m) { return isTcpReceived(m) && m.v1().tcp_event().received() == bytes; };
}

std::string littleEndian(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

class BaseWebSocketTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        setKey("proxy-type", "");
        setKey("BaseWebSocket.disable-poll-ms", "50");
        registerBaseWebSocketProps();
        trustTestCloudCa();
        m_inbox = std::make_shared<Inbox>();
        m_acks = std::make_shared<Inbox>();
    }

    void TearDown() override {
        // Held references would keep their cells past the end.
        m_owner.reset();
        m_webSocket.reset();
        m_ackActor.reset();
        SessionTest::TearDown();
        ActorProps::resetToPlaceholders();
    }

    // Starts an owner that creates the actor as its child and watches it;
    // every message it gets goes to the inbox, the end of the actor too.
    // Returns the actor.
    ActorRef start(const WsOptions& options) {
        auto child = std::make_shared<std::promise<ActorRef>>();
        auto inbox = m_inbox;
        Props props = webSocketProps(options);
        m_owner = spawn(scripted([inbox, child, props](ScriptedActor& actor) {
                            actor.onStart = [child, props] {
                                ActorRef ref = Actor::actorOf(props, kName);
                                Actor::watch(ref);
                                child->set_value(ref);
                            };
                            actor.onMessage = [inbox](const MessagePtr& message) {
                                inbox->put(Received{message, Actor::sender()});
                            };
                            actor.onTerminated = [] {};
                        }),
                        "Owner" + std::to_string(++m_owners));
        m_inboxActors.push_back(m_owner);
        m_inboxes.push_back(m_inbox);
        m_inboxes.push_back(m_acks);
        m_webSocket = child->get_future().get();
        return m_webSocket;
    }

    ActorRef ackTarget() {
        if (!m_ackActor) m_ackActor = inboxActor("Acks", m_acks);
        return m_ackActor;
    }

    // Starts the actor against `sim` and waits for `connected`.
    // The test cloud's address and a token it accepts.
    static WsOptions optionsFor(const CloudSim& sim) {
        WsOptions options;
        options.url = sim.baseUrl() + kPath;
        options.user = Auth::signedToken(kSecret);
        return options;
    }

    void connect(CloudSim& sim, WsOptions options = {}) {
        if (options.url.empty()) options.url = sim.baseUrl() + kPath;
        if (options.user.empty()) options.user = Auth::signedToken(kSecret);
        start(options);
        Received connected = m_inbox->take(isTcpConnected);
        ASSERT_TRUE(connected.message) << lastLines();
        EXPECT_EQ(connected.sender, m_webSocket);
        EXPECT_EQ(connected.message->id, Message::kInternalId);
        EXPECT_FALSE(connected.message->v1().tcp_event().connected().has_remote_address());
        EXPECT_FALSE(connected.message->v1().tcp_event().connected().has_local_address());
    }

    void registerOwner() { send(m_webSocket, registerCommand(Message::kInternalId, false), m_owner); }

    void write(const std::string& bytes) {
        send(m_webSocket, writeCommand(Message::kInternalId, bytes, ackTarget()), m_owner);
    }

    // Waits for the actor's end as its owner sees it.
    bool ended() {
        bool got = m_inbox->take(isEnded).message != nullptr;
        if (!got) ADD_FAILURE() << lastLines();
        return got;
    }

    std::string closedText() {
        Received closed = m_inbox->take(isTcpClosed);
        if (!closed.message) return "<no connection_closed event>";
        EXPECT_EQ(closedReason(closed), TcpConnectionClosed::ERROR_CLOSED);
        return closed.message->v1().tcp_event().connection_closed().error_cause();
    }

    std::string lastLines() {
        std::string text;
        for (const auto& line : m_logger->lines()) text += line + "\n";
        return text;
    }

    static CloudSimOptions tlsOptions(bool tls) {
        CloudSimOptions options;
        options.tls = tls;
        return options;
    }

    std::shared_ptr<Inbox> m_inbox;
    std::shared_ptr<Inbox> m_acks;
    ActorRef m_owner;
    ActorRef m_webSocket;
    ActorRef m_ackActor;
    int m_owners = 0;
};

class BaseWebSocketSchemeTest : public BaseWebSocketTest, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST(BaseWebSocketConnectTimeout, ConfiguredMinutesBecomeMilliseconds) {
    EXPECT_EQ(webSocketConnectTimeoutMs(1), 60000);
    EXPECT_EQ(webSocketConnectTimeoutMs(3), 180000);
    EXPECT_EQ(webSocketConnectTimeoutMs(0), 0);   // no limit
    EXPECT_EQ(webSocketConnectTimeoutMs(-1), -1); // no limit
}

TEST_P(BaseWebSocketSchemeTest, ConnectsRegistersAndCarriesFramesBothWays) {
    CloudSim sim(tlsOptions(GetParam()));
    sim.setSecret(kSecret);
    sim.setEcho(false);
    WsOptions options;
    options.url = sim.baseUrl() + kPath + "?query=not-sent";
    options.headers = {{"X-Kesto-Test", "one"}, {"X-Kesto-Test", "two"}};
    connect(sim, options);

    auto record = sim.connection(0);
    EXPECT_EQ(record.method, "GET");
    EXPECT_EQ(record.version, "HTTP/1.1");
    EXPECT_EQ(record.target, kPath);
    EXPECT_TRUE(record.tokenValid) << record.tokenProblem;
    int testHeaders = 0;
    for (const auto& [key, value] : record.headers) testHeaders += key == "X-Kesto-Test" ? 1 : 0;
    EXPECT_EQ(testHeaders, 2);

    registerOwner();
    // Each write is one binary frame, acknowledged once sent.
    write("first");
    write(std::string(70000, 'x'));
    write("third");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(m_acks->take(isAck).message);
    ASSERT_TRUE(sim.waitFor([](const auto& records) { return records[0].dataFrames().size() == 3; }));
    auto frames = sim.connection(0).dataFrames();
    EXPECT_EQ(frames[0].payload, "first");
    EXPECT_EQ(frames[0].flags, 0x82);
    EXPECT_EQ(frames[1].payload.size(), 70000u);
    EXPECT_EQ(frames[2].payload, "third");

    // Server frames come from the receiver, on behalf of the actor.
    ASSERT_TRUE(sim.sendFrame(0, "from the server"));
    Received received = m_inbox->take(receivedBytes("from the server"));
    ASSERT_TRUE(received.message);
    EXPECT_EQ(received.sender, m_webSocket);
    EXPECT_EQ(received.message->id, Message::kInternalId);
    EXPECT_EQ(received.message->ctx.gate_session().id(), Message::kInternalId);
    ASSERT_TRUE(received.message->ackTo);
    EXPECT_EQ(received.message->ackTo->name().rfind("WsReceiver", 0), 0u) << received.message->ackTo->name();

    // A close command sends a close frame and ends the actor without an event.
    send(m_webSocket, closeCommand(Message::kInternalId, TCP_FULL_CLOSE), m_owner);
    EXPECT_TRUE(ended());
    ASSERT_TRUE(sim.waitFor([](const auto& records) { return records[0].closeFrameReceived; }));
    EXPECT_EQ(sim.connection(0).closeStatus, 1000);
    EXPECT_EQ(m_inbox->count(isTcpClosed), 0u);
}

TEST_P(BaseWebSocketSchemeTest, PingsCountUpInLittleEndianFromTheStart) {
    CloudSim sim(tlsOptions(GetParam()));
    sim.setSecret(kSecret);
    WsOptions options;
    options.pingIntervalMs = 100;
    connect(sim, options);
    ASSERT_TRUE(sim.waitFor([](const auto& records) { return records[0].pings.size() >= 3; }));
    auto pings = sim.connection(0).pings;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(pings[i], littleEndian(i)) << i;
}

// Frames the server wrote together with its 101, and frames that arrive in
// one TLS record, never make the socket readable: they must still be read.
TEST_P(BaseWebSocketSchemeTest, FramesAlreadyBufferedAreRead) {
    CloudSim sim(tlsOptions(GetParam()));
    sim.setSecret(kSecret);
    sim.setEcho(false);
    sim.setGreeting({"greeting-0", "greeting-1", "greeting-2"});
    connect(sim);
    registerOwner();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(m_inbox->take(receivedBytes("greeting-" + std::to_string(i))).message) << i;
    }
    // Twelve frames in one write with the window at 5: each release lets
    // the next frame out of the buffer.
    std::vector<std::string> burst;
    for (int i = 0; i < 12; ++i) burst.push_back("burst-" + std::to_string(i));
    ASSERT_TRUE(sim.sendBurst(0, burst));
    for (const std::string& payload : burst) {
        Received item = m_inbox->take(isTcpReceived);
        ASSERT_TRUE(item.message) << payload;
        EXPECT_EQ(item.message->v1().tcp_event().received(), payload);
    }
}

// The server ends the link: with a close frame, or (over TLS without
// close_notify) by dropping the connection. Receiver and actor end; the
// owner gets no event.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, BaseWebSocketSchemeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// The server ends the link: with a close frame, or by dropping the
// connection (over TLS without close_notify). Receiver and actor end; the
// owner gets no event.
class BaseWebSocketServerEndTest : public BaseWebSocketTest,
                                   public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(BaseWebSocketServerEndTest, EndsReceiverAndActorWithoutAnEvent) {
    const auto [tls, drop] = GetParam();
    CloudSim sim(tlsOptions(tls));
    sim.setSecret(kSecret);
    connect(sim);
    registerOwner();
    write("before"); // acknowledged only after the register was handled
    EXPECT_TRUE(m_acks->take(isAck).message);
    ASSERT_TRUE(drop ? sim.dropConnection(0) : sim.closeConnection(0));
    EXPECT_TRUE(ended());
    EXPECT_TRUE(m_logger->waitForLine("6 Remote closed connection")) << lastLines();
    EXPECT_EQ(m_inbox->count(isTcpClosed), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, BaseWebSocketServerEndTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "https" : "http") +
                                    (std::get<1>(info.param) ? "Dropped" : "CloseFrame");
                         });

TEST_F(BaseWebSocketTest, WindowPausesReadingUntilAFrameIsReleased) {
    CloudSim sim;
    sim.setSecret(kSecret);
    connect(sim);
    registerOwner();
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(sim.sendFrame(0, "frame-" + std::to_string(i)));
    std::vector<Received> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(m_inbox->take(receivedBytes("frame-" + std::to_string(i))));
        ASSERT_TRUE(held.back().message) << i;
    }
    // A sixth frame may only come after a release; give it the chance to be wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_inbox->count(isTcpReceived), 0u);
    held.erase(held.begin()); // releases frame-0
    held.push_back(m_inbox->take(receivedBytes("frame-5")));
    EXPECT_TRUE(held.back().message);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_inbox->count(isTcpReceived), 0u);
    held.clear();
    EXPECT_TRUE(m_inbox->take(receivedBytes("frame-6")).message);
}

TEST_F(BaseWebSocketTest, WindowZeroReadsEveryFrameAtOnce) {
    setKey("BaseWebSocket.window-size", "0");
    CloudSim sim;
    sim.setSecret(kSecret);
    connect(sim);
    registerOwner();
    std::vector<Received> held;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(sim.sendFrame(0, "frame-" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) {
        held.push_back(m_inbox->take(receivedBytes("frame-" + std::to_string(i))));
        ASSERT_TRUE(held.back().message) << i;
    }
}

TEST_F(BaseWebSocketTest, PongsReachTheOwnerOnlyWhenAsked) {
    for (bool report : {false, true}) {
        SCOPED_TRACE(report ? "reported" : "dropped");
        CloudSim sim;
        sim.setSecret(kSecret);
        m_inbox->clear();
        WsOptions options;
        options.reportPongs = report;
        connect(sim, options);
        registerOwner();
        // The first ping goes at once; its pong comes back before this frame.
        ASSERT_TRUE(sim.waitFor([](const auto& records) { return !records[0].pings.empty(); }));
        ASSERT_TRUE(sim.sendFrame(0, "after the pong"));
        ASSERT_TRUE(m_inbox->take(receivedBytes("after the pong")).message);
        // The test cloud records a ping before it answers it, so the pong may
        // trail the frame.
        if (report) {
            EXPECT_TRUE(m_inbox->take(isPong).message);
        }
        EXPECT_EQ(m_inbox->count(isPong), 0u);
        send(m_webSocket, closeCommand(Message::kInternalId, TCP_FULL_CLOSE), m_owner);
        EXPECT_TRUE(ended());
    }
}

TEST_F(BaseWebSocketTest, TextFrameIsIgnoredAndReadingGoesOn) {
    CloudSim sim;
    sim.setSecret(kSecret);
    connect(sim);
    registerOwner();
    ASSERT_TRUE(sim.sendFrame(0, "some text", 0x81));
    ASSERT_TRUE(sim.sendFrame(0, "binary after text"));
    EXPECT_TRUE(m_inbox->take(receivedBytes("binary after text")).message);
    EXPECT_TRUE(m_logger->waitForLine("Ignoring websocket frame type 81"));
    EXPECT_EQ(m_inbox->count(receivedBytes("some text")), 0u);
}

TEST_F(BaseWebSocketTest, EmptyBinaryFrameIsDeliveredAndDoesNotEndTheLink) {
    CloudSim sim;
    sim.setSecret(kSecret);
    connect(sim);
    registerOwner();
    ASSERT_TRUE(sim.sendFrame(0, ""));
    ASSERT_TRUE(sim.sendFrame(0, "still open"));
    EXPECT_TRUE(m_inbox->take(receivedBytes("")).message);
    EXPECT_TRUE(m_inbox->take(receivedBytes("still open")).message);
    EXPECT_EQ(m_logger->countContaining("Remote closed connection"), 0u);
}

TEST_F(BaseWebSocketTest, SilentLinkEndsAtTheReceiveTimeOut) {
    CloudSim sim;
    sim.setSecret(kSecret);
    WsOptions options;
    options.receiveTimeoutS = 1;
    connect(sim, options);
    registerOwner();
    EXPECT_TRUE(ended());
    EXPECT_TRUE(m_logger->waitForLine("websocket receiver timed out"));
    EXPECT_EQ(m_inbox->count(isTcpClosed), 0u);
}

TEST_F(BaseWebSocketTest, WriteBeforeConnectedIsOutOfSequenceAndNotSent) {
    CloudSim sim;
    sim.setSecret(kSecret);
    sim.setFault(UpgradeFault::silence());
    WsOptions options = optionsFor(sim);
    start(options);
    ASSERT_TRUE(sim.waitForConnections(1));
    write("too early");
    EXPECT_TRUE(m_logger->waitForLine("received out-of-sequence message write: \"too early\""));
    EXPECT_TRUE(m_acks->take(isAck).message); // released, so its producer goes on
    registerOwner();
    EXPECT_TRUE(m_logger->waitForLine("received out-of-sequence message register"));
    sim.releaseSilences();
    EXPECT_TRUE(ended());
    EXPECT_TRUE(sim.connection(0).frames.empty());
}

TEST_F(BaseWebSocketTest, CredentialsNeverReachTheLog) {
    setLogLevel(7);
    CloudSim sim;
    sim.setSecret(kSecret);
    sim.setTokenCheck(false);
    WsOptions options;
    options.user = "bearer-token-value";
    options.password = "password-value";
    connect(sim, options);
    EXPECT_TRUE(m_logger->waitForLine("authenticating with Basic credentials"));
    EXPECT_TRUE(sim.connection(0).tokenPresent);
    EXPECT_EQ(sim.connection(0).token, "bearer-token-value");
    for (const auto& line : m_logger->lines()) {
        EXPECT_EQ(line.find("bearer-token-value"), std::string::npos) << line;
        EXPECT_EQ(line.find("password-value"), std::string::npos) << line;
    }
}

TEST_F(BaseWebSocketTest, RedirectToAnotherHostGoesThereWithAFreshHost) {
    CloudSim first;
    CloudSim second;
    first.setSecret(kSecret);
    second.setSecret(kSecret);
    first.setFault(UpgradeFault::redirect(308, second.baseUrl() + "/moved?x=1"));
    connect(first);
    ASSERT_EQ(second.connectionCount(), 1u);
    auto record = second.connection(0);
    EXPECT_EQ(record.target, "/moved");
    EXPECT_EQ(record.header("Host"), "127.0.0.1:" + std::to_string(second.port()));
}

// Each failed attempt reports ERROR_CLOSED with its text and ends the actor.
struct Failure {
    std::string name;
    std::function<void(CloudSim&)> script;
    std::function<std::string(const CloudSim&)> text;
    std::vector<std::pair<std::string, std::string>> keys;
};

class BaseWebSocketFailureTest : public BaseWebSocketTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(BaseWebSocketFailureTest, ReportsErrorClosedWithTheText) {
    for (const auto& [key, value] : GetParam().keys) setKey(key, value);
    CloudSim sim;
    sim.setSecret(kSecret);
    GetParam().script(sim);
    WsOptions options = optionsFor(sim);
    start(options);
    const std::string expected = GetParam().text(sim);
    EXPECT_EQ(closedText(), expected);
    EXPECT_TRUE(ended());
    EXPECT_TRUE(m_logger->waitForLine("4 " + expected));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BaseWebSocketFailureTest,
    ::testing::Values(
        Failure{"NotFound", [](CloudSim& sim) { sim.setFault(UpgradeFault::answer(404)); },
                [](const CloudSim&) {
                    return std::string("WebSocket Exception: Cannot upgrade to WebSocket connection: Not Found: A device "
                                       "with the specified IP Address could not be found or was offline.");
                },
                {}},
        Failure{"Forbidden", [](CloudSim& sim) { sim.setFault(UpgradeFault::answer(403)); },
                [](const CloudSim&) {
                    return std::string("WebSocket Exception: Cannot upgrade to WebSocket connection: Forbidden: You do "
                                       "not have permission to create a tunnel to this tenant.");
                },
                {}},
        Failure{"UpgradeRequired", [](CloudSim& sim) { sim.setFault(UpgradeFault::answer(426)); },
                [](const CloudSim&) {
                    return std::string("WebSocket Exception: Cannot upgrade to WebSocket connection: Upgrade Required: "
                                       "Your tunnel client requires an upgrade.");
                },
                {}},
        Failure{"Unauthorized", [](CloudSim& sim) { sim.setFault(UpgradeFault::answer(401)); },
                [](const CloudSim&) { return std::string("WebSocket Exception: Not authorized"); }, {}},
        Failure{"TooManyRedirects",
                [](CloudSim& sim) { sim.setFault(UpgradeFault::redirect(308, sim.baseUrl() + "/again")); },
                [](const CloudSim& sim) { return "Too many URI redirects: " + sim.baseUrl() + "/again"; },
                {{"max-uri-redirects", "2"}}},
        Failure{"Refused", [](CloudSim& sim) { sim.refuseConnections(); },
                [](const CloudSim&) { return "WebSocket Exception: " + Poco::Error::getMessage(ECONNREFUSED); }, {}}),
    [](const auto& info) { return info.param.name; });

// Redirections only to schemes the client speaks as safely as where it
// stands: the refused target never sees a connection, so never the
// credentials of the upgrade request.
struct RefusedRedirect {
    std::string name;
    bool fromTls;
    std::string scheme;  // of the Location, which points at the plain server
    std::string text;    // the error before ": " and the Location
};

class BaseWebSocketRedirectSchemeTest : public BaseWebSocketTest,
                                        public ::testing::WithParamInterface<RefusedRedirect> {};

TEST_P(BaseWebSocketRedirectSchemeTest, IsRefusedBeforeAnyConnection) {
    CloudSim origin(tlsOptions(GetParam().fromTls));
    CloudSim plain;
    origin.setSecret(kSecret);
    plain.setSecret(kSecret);
    const std::string location = GetParam().scheme + "://127.0.0.1:" + std::to_string(plain.port()) + kPath;
    origin.setFault(UpgradeFault::redirect(308, location));
    WsOptions options;
    options.url = origin.baseUrl() + kPath;
    options.user = Auth::signedToken(kSecret);
    start(options);
    EXPECT_EQ(closedText(), "WebSocket Exception: " + GetParam().text + ": " + location);
    EXPECT_TRUE(ended());
    EXPECT_EQ(plain.connectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, BaseWebSocketRedirectSchemeTest,
    ::testing::Values(RefusedRedirect{"HttpsToHttp", true, "http", "Refused redirection from https to http"},
                      RefusedRedirect{"HttpsToWs", true, "ws", "Refused redirection from https to http"},
                      RefusedRedirect{"HttpsToFtp", true, "ftp", "Refused redirection to scheme ftp"},
                      RefusedRedirect{"HttpToFtp", false, "ftp", "Refused redirection to scheme ftp"},
                      RefusedRedirect{"HttpsToFile", true, "file", "Refused redirection to scheme file"}),
    [](const auto& info) { return info.param.name; });

TEST_F(BaseWebSocketTest, SilentServerTimesOut) {
    CloudSim sim;
    sim.setSecret(kSecret);
    sim.setFault(UpgradeFault::silence());
    WsOptions options = optionsFor(sim);
    options.connectTimeoutMs = 300;
    start(options);
    EXPECT_EQ(closedText(), "timeout");
    EXPECT_TRUE(ended());
    sim.releaseSilences();
}

TEST_F(BaseWebSocketTest, QuietActorWritesNoLogLines) {
    CloudSim sim;
    sim.setSecret(kSecret);
    sim.setFault(UpgradeFault::answer(404));
    WsOptions options = optionsFor(sim);
    options.verbose = false;
    setLogLevel(7);
    start(options);
    EXPECT_NE(closedText().find("Not Found"), std::string::npos);
    EXPECT_TRUE(ended());
    EXPECT_EQ(m_logger->countContaining("Not Found"), 0u);
    EXPECT_EQ(m_logger->countContaining("Opening websocket"), 0u);
}

TEST_F(BaseWebSocketTest, DisabledAtStartNeverConnectsAndEndsWhenEnabled) {
    setKey(kName + ".disable", "1");
    CloudSim sim;
    sim.setSecret(kSecret);
    WsOptions options;
    options.url = sim.baseUrl() + kPath;
    start(options);
    EXPECT_TRUE(m_logger->waitForLine("4 Websocket disabled " + options.url));
    // Several poll periods pass without a connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_inbox->count(isEnded), 0u);
    setKey(kName + ".disable", "0");
    EXPECT_TRUE(ended());
    EXPECT_EQ(sim.connectionCount(), 0u);
    EXPECT_EQ(m_inbox->count(isTcpClosed) + m_inbox->count(isTcpConnected), 0u);
}

TEST_F(BaseWebSocketTest, DisabledWhileConnectedClosesWithoutAnEvent) {
    CloudSim sim;
    sim.setSecret(kSecret);
    connect(sim);
    registerOwner();
    setKey(kName + ".disable", "1");
    EXPECT_TRUE(ended());
    ASSERT_TRUE(sim.waitFor([](const auto& records) { return records[0].closeFrameReceived; }));
    EXPECT_EQ(sim.connection(0).closeStatus, 1000);
    EXPECT_EQ(m_inbox->count(isTcpClosed), 0u);
}

TEST_F(BaseWebSocketTest, SecondRegisterKeepsTheOneReader) {
    CloudSim sim;
    sim.setSecret(kSecret);
    connect(sim);
    registerOwner();
    registerOwner();
    EXPECT_TRUE(m_logger->waitForLine("a second register is ignored"));
    ASSERT_TRUE(sim.sendFrame(0, "one reader"));
    EXPECT_TRUE(m_inbox->take(receivedBytes("one reader")).message);
}

// One TLS connection, two threads: while a server frame has come only half,
// the receiver holds the connection for no longer than a read of what is
// there, so the actor's write reaches the server before the rest is sent;
// the rest then completes the frame, which is delivered whole.
TEST_F(BaseWebSocketTest, WriteWhileAFrameIsHalfReceived) {
    CloudSim sim(tlsOptions(true));
    sim.setSecret(kSecret);
    sim.setEcho(false);
    sim.setGreeting({});
    WsOptions options;
    options.reportPongs = true;
    connect(sim, options);
    registerOwner();
    // The connect ping's pong is in: no server write falls between the halves.
    ASSERT_TRUE(m_inbox->take(isPong).message) << lastLines();
    const std::string payload(3000, 's');
    const std::string frame = cloudsim::encodeServerFrames({payload});
    const size_t half = frame.size() / 2;
    for (size_t round = 0; round < 5; ++round) {
        ASSERT_TRUE(sim.sendRaw(0, frame.substr(0, half)));
        const std::string written = "w" + std::to_string(round);
        write(written);
        ASSERT_TRUE(sim.waitFor([&](const auto& records) {
            const auto frames = records[0].dataFrames();
            return frames.size() == round + 1 && frames.back().payload == written;
        })) << round << "\n" << lastLines();
        EXPECT_EQ(m_inbox->count(isTcpReceived), 0u) << round;
        ASSERT_TRUE(sim.sendRaw(0, frame.substr(half)));
        Received got = m_inbox->take(receivedBytes(payload));
        ASSERT_TRUE(got.message) << round;
        got.message.reset(); // releases the window
        EXPECT_TRUE(m_acks->take(isAck).message) << round;
    }
}

// Stopped by its owner, the actor closes its connection at once, over http
// and https: the server sees the end of the TCP stream, not at the end of a
// readiness request that still held the socket.
TEST_P(BaseWebSocketSchemeTest, StoppedActorClosesItsConnectionAtOnce) {
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "with its receiver" : "before the register");
        UpgradeOnlyPeer peer(GetParam());
        WsOptions options;
        options.url = peer.baseUrl() + kPath;
        start(options);
        ASSERT_TRUE(m_inbox->take(isTcpConnected).message) << lastLines();
        // The receiver's first pass finds nothing and asks the select actor.
        if (registered) registerOwner();
        send(m_owner, Actor::POISON_PILL, ActorRef());
        // Well below the select actor's longest wait (10 s).
        EXPECT_TRUE(peer.waitForEnd(std::chrono::seconds(5))) << lastLines();
    }
}
