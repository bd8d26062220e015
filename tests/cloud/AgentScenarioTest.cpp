// The agent end to end: each case runs the agent in a process of its own
// (agent_driver) against the test cloud on loopback with short timers, and
// checks what the cloud received and how the process ended.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "agentlib/net/PocoHelpers.h"
#include "cloud/AgentDriverProcess.h"
#include "cloudsim/lib/CloudLinkFrames.h"
#include "cloudsim/lib/CloudSim.h"
#include "cloudsim/lib/CloudSimState.h"
#include "cloudsim/lib/GateScript.h"

namespace {

using cloudsim::CloudLinkLedger;
using cloudsim::CloudSim;
using cloudsim::GateOpening;
using cloudsim::GateScript;
using cloudsim::PongMode;

const std::string kScenarioSecret = "scenario-secret";
// How long any awaited event may take: a driver process under the sanitizers
// on a loaded two-core machine can take many seconds just to start.
constexpr std::chrono::seconds kEventLimit{90};
const std::string kStoredId = "6f1c7a52-3b7e-4c3e-9a51-0d2b8c4e9f10";

// A loopback TCP echo peer: every connection echoes until its peer closes
// or the test closes it.
class LoopbackEcho {
public:
    LoopbackEcho() {
        // Without address or port reuse: an ephemeral port is this peer's alone.
        m_listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        m_listener.listen();
        m_thread = std::thread([this] { accept(); });
    }
    ~LoopbackEcho() {
        m_stop = true;
        closeAll();
        m_thread.join();
        for (std::thread& t : m_connections) t.join();
    }
    int port() const { return m_listener.address().port(); }
    // Waits until `count` connections have ended.
    bool waitEnded(int count, std::chrono::milliseconds limit = kEventLimit) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_endedChanged.wait_for(lock, limit, [&] { return m_ended >= count; });
    }
    int ended() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ended;
    }
    void closeAll() {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Poco::Net::StreamSocket& socket : m_sockets) {
            try {
                socket.shutdown();
            } catch (...) {
            }
        }
    }

private:
    void accept() {
        while (!m_stop) {
            if (!m_listener.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket socket = m_listener.acceptConnection();
            std::lock_guard<std::mutex> lock(m_lock);
            m_sockets.push_back(socket);
            m_connections.emplace_back([this, socket]() mutable { echo(socket); });
        }
    }
    void echo(Poco::Net::StreamSocket socket) {
        std::string buffer(4096, '\0');
        try {
            socket.setReceiveTimeout(Poco::Timespan(30, 0));
            while (true) {
                const int n = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) break;
                socket.sendBytes(buffer.data(), n);
            }
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_ended;
        m_endedChanged.notify_all();
    }

    Poco::Net::ServerSocket m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_endedChanged;
    int m_ended = 0;
    std::vector<Poco::Net::StreamSocket> m_sockets;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

// A loopback device that streams numbered lines ("L000000\n", ...) over the
// one connection it accepts, as many at a time as the test asks for.
class LoopbackStreamer {
public:
    LoopbackStreamer() {
        m_listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        m_listener.listen();
    }
    int port() const { return m_listener.address().port(); }
    // Writes the next `count` lines; the first call waits for the connection.
    bool emit(int count) {
        if (!m_accepted) {
            if (!m_listener.poll(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(kEventLimit).count()),
                                 Poco::Net::Socket::SELECT_READ)) {
                return false;
            }
            m_socket = m_listener.acceptConnection();
            m_accepted = true;
        }
        std::string lines;
        for (int i = 0; i < count; ++i) lines += line(m_next++);
        m_socket.sendBytes(lines.data(), static_cast<int>(lines.size()));
        return true;
    }
    int emitted() const { return m_next; }
    static std::string line(int n) {
        char text[16];
        std::snprintf(text, sizeof(text), "L%06d\n", n);
        return text;
    }
    static std::string lines(int count) {
        std::string all;
        for (int i = 0; i < count; ++i) all += line(i);
        return all;
    }

private:
    Poco::Net::ServerSocket m_listener;
    Poco::Net::StreamSocket m_socket;
    bool m_accepted = false;
    int m_next = 0;
};

// Every record the cloud accepted, in order.
std::vector<MessagePtr> records(const CloudLinkLedger& ledger) {
    std::vector<MessagePtr> out;
    for (const auto& frame : ledger.accepted) out.insert(out.end(), frame.messages.begin(), frame.messages.end());
    return out;
}

size_t countRecords(const CloudLinkLedger& ledger, const std::function<bool(const Message&)>& match) {
    size_t n = 0;
    for (const MessagePtr& m : records(ledger)) n += match(*m) ? 1 : 0;
    return n;
}

bool isGatePing(const Message& m) { return m.id == 0 && m.v1().gate().has_ping(); }
bool isIps(const Message& m) { return m.id == 0 && m.v1().gate().has_ips(); }
bool isPerformance(const Message& m) { return m.id == 0 && m.v1().gate().has_performance(); }
std::function<bool(const Message&)> isSessionClosed(int id) {
    return [id](const Message& m) { return m.id == 0 && m.v1().gate().has_session_closed() && m.v1().gate().session_closed() == id; };
}
std::function<bool(const Message&)> isReceived(int id, const std::string& bytes) {
    return [id, bytes](const Message& m) { return m.id == id && m.v1().tcp_event().received() == bytes; };
}
std::function<bool(const Message&)> isTcpConnected(int id) {
    return [id](const Message& m) { return m.id == id && m.v1().tcp_event().has_connected(); };
}

MessagePtr connectSession(int id, int port) {
    return cloudsim::cloudRecord(-1, [&](AgentMsg& msg) {
        TcpCreateConnectSession* create = msg.mutable_tcp_proxy_control()->mutable_create_connect_session();
        create->set_create_for(id);
        *create->mutable_connect()->mutable_remote_address() =
            fromSocketAddress(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        create->mutable_connect()->set_pull_mode(false);
    });
}
MessagePtr registerSession(int id) {
    return cloudsim::cloudRecord(id, [](AgentMsg& msg) {
        msg.mutable_tcp_command()->mutable_register_()->set_keep_open_on_peer_closed(false);
        msg.mutable_tcp_command()->mutable_register_()->set_use_resume_writing(false);
    });
}
MessagePtr writeSession(int id, const std::string& bytes) {
    return cloudsim::cloudRecord(id, [&](AgentMsg& msg) { msg.mutable_tcp_command()->set_write(bytes); });
}

class AgentScenarioTest : public ::testing::Test {
protected:
    void SetUp() override { m_sim.setSecret(kScenarioSecret); }

    void TearDown() override {
        if (HasFailure()) std::cerr << "---- agent log ----\n" << m_agent.log() << "---- end ----\n";
        m_agent.stop();
    }

    void startAgent(const GateScript& gate, bool withStoredId = true,
                    std::map<std::string, std::string> settings = shortAgentTimers(),
                    std::vector<std::string> extra = {}) {
        m_sim.setGate(gate);
        if (withStoredId) {
            extra.push_back("--agent-id");
            extra.push_back(kStoredId);
        }
        ASSERT_TRUE(m_agent.start(m_sim.baseUrl(), "acme", kScenarioSecret, settings, extra));
    }

    bool waitLedger(const std::function<bool(const CloudLinkLedger&)>& ready,
                    std::chrono::milliseconds limit = kEventLimit) {
        return m_sim.waitForLedger(ready, limit);
    }

    // The live main link, waited for.
    long liveLink() { return m_sim.waitForLiveCloudLink("", kEventLimit); }

    // Waits until the agent has put the session's reply `bytes` into its
    // suspend queue: the driver logs at debug level, and the reply's trace
    // towards the cloud is followed by the queue's line.
    bool replyQueued(const std::string& bytes) {
        const std::string trace = "received: \"" + bytes + "\"";
        return m_agent.waitForLog([&trace](const std::string& log) {
            const size_t traced = log.find(trace);
            return traced != std::string::npos && log.find(" suspend ", traced) != std::string::npos;
        }, kEventLimit);
    }

    // A registered TCP session `id` to the echo peer on the negotiated link.
    void openSession(long link, int id, const LoopbackEcho& echo) {
        ASSERT_TRUE(m_sim.sendRecords(link, {connectSession(id, echo.port())}));
        ASSERT_TRUE(waitLedger([id](const CloudLinkLedger& l) { return countRecords(l, isTcpConnected(id)) == 1; }));
        ASSERT_TRUE(m_sim.sendRecords(link, {registerSession(id)}));
    }

    // Drops the link and waits for the agent's next one.
    long reconnected(long link) {
        if (!m_sim.dropConnection(static_cast<size_t>(link))) return -1;
        if (!m_sim.waitFor([link](const std::vector<cloudsim::ConnectionRecord>& records) {
                return records.size() > static_cast<size_t>(link) + 1 && records.back().upgraded;
            }, kEventLimit)) {
            return -1;
        }
        return liveLink();
    }

    // The live link once the agent has negotiated it.
    long negotiatedLink() {
        const long link = liveLink();
        return link >= 0 && m_agent.waitForStatus("connectionState", "1", kEventLimit) ? link : -1;
    }

    // Short timers, and the driver logging at debug level.
    static std::map<std::string, std::string> debugLogging() {
        auto settings = shortAgentTimers();
        settings["driver.log-level"] = "7";
        return settings;
    }

    static GateScript gate(GateOpening opening) {
        GateScript script;
        script.enabled = true;
        script.opening = opening;
        return script;
    }

    CloudSim m_sim;
    AgentDriverProcess m_agent;
};

TEST_F(AgentScenarioTest, NewInstallGetsItsIdByPostThenConnectsAndReportsInterfacesOnAssociate) {
    startAgent(gate(GateOpening::NewAssociation), false);
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isIps) >= 1; }));
    const auto connections = m_sim.connections();
    ASSERT_GE(connections.size(), 2u);
    EXPECT_EQ(connections[0].method, "POST");
    ASSERT_FALSE(connections[0].issuedAgentId.empty());
    EXPECT_EQ(connections[1].path, "/agents/" + connections[0].issuedAgentId + "/api");
    EXPECT_TRUE(connections[1].tokenValid) << connections[1].tokenProblem;
    EXPECT_TRUE(m_agent.waitForStatus("connectionState", "1", kEventLimit));
    const CloudLinkLedger ledger = m_sim.ledger();
    for (const MessagePtr& m : records(ledger)) {
        if (!isIps(*m)) continue;
        ASSERT_EQ(m->v1().gate().ips().gateip_size(), 1);
        EXPECT_EQ(m->v1().gate().ips().gateip(0).ip_address().addr(), "10.20.30.40");
        EXPECT_EQ(m->v1().gate().ips().gateip(0).localsubnet(), 24);
        EXPECT_EQ(m->v1().gate().ips().gateip(0).name(), "eth0");
    }
}

TEST_F(AgentScenarioTest, ApprovalStartsPerformanceReportsAndPongsKeepTheLinkGood) {
    GateScript script = gate(GateOpening::Continue);
    script.approve = true;
    startAgent(script);
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) {
        return countRecords(l, isPerformance) >= 3 && countRecords(l, isGatePing) >= 4;
    }));
    EXPECT_TRUE(m_agent.waitForStatus("approvalState", "2", kEventLimit));
    // Each report covers about one tick (300 ms) and carries the process's
    // six counters, the processor ones as percentages of one processor.
    for (const MessagePtr& m : records(m_sim.ledger())) {
        if (!isPerformance(*m)) continue;
        const PerformanceReport& report = m->v1().gate().performance();
        EXPECT_GE(report.interval_ms(), 290);
        EXPECT_LT(report.interval_ms(), 10000);
        EXPECT_TRUE(report.has_user_cpu_ms() && report.has_system_cpu_ms()) << report.ShortDebugString();
        EXPECT_GE(report.user_cpu_ms(), 0);
        EXPECT_GT(report.private_memory(), 0);
        EXPECT_GT(report.working_memory(), 0);
        EXPECT_GE(report.fds(), 3);
        EXPECT_GE(report.threads(), 2);
    }
    // Every ping is answered: the next goes out as the first attempt of the
    // next sequence, unless a late pong let one more attempt of the same go.
    int sequence = -1;
    int attempt = 0;
    for (const MessagePtr& m : records(m_sim.ledger())) {
        if (!isGatePing(*m)) continue;
        const GatePingPong& ping = m->v1().gate().ping();
        EXPECT_NE(ping.session(), 0);
        if (ping.sequence() == sequence && ping.attempt() == attempt + 1) {
            ++attempt;
            continue;
        }
        EXPECT_EQ(ping.sequence(), sequence + 1);
        EXPECT_EQ(ping.attempt(), 1);
        sequence = ping.sequence();
        attempt = ping.attempt();
    }
    EXPECT_GE(sequence, 2);
    EXPECT_TRUE(m_agent.waitForStatus("connectionQuality", "0", kEventLimit));
    EXPECT_EQ(m_sim.connections().size(), 1u);
    EXPECT_TRUE(m_agent.running());
}

TEST_F(AgentScenarioTest, ThreeMissedPongsCloseTheLinkAndReconnect) {
    GateScript script = gate(GateOpening::Continue);
    script.pongs = PongMode::Ignore;
    // Any cloud message counts as a pong, confirmations too.
    m_sim.setCloudAcks(false);
    startAgent(script);
    ASSERT_TRUE(m_sim.waitFor([](const std::vector<cloudsim::ConnectionRecord>& records) {
        return records.size() >= 2 && records[0].closed && records[1].upgraded;
    }, kEventLimit));
    const cloudsim::ConnectionRecord first = m_sim.connection(0);
    EXPECT_TRUE(first.closeFrameReceived);
    std::vector<int> attempts;
    for (const auto& frame : first.cloudFrames) {
        for (const MessagePtr& m : frame.messages) {
            if (isGatePing(*m)) attempts.push_back(m->v1().gate().ping().attempt());
        }
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(m_agent.logHas("The cloud has failed to pong our ping 3 times in a row; restarting connection"));
    EXPECT_TRUE(m_agent.running());
}

TEST_F(AgentScenarioTest, TcpProxySessionRoundTripsAndClosesBothWays) {
    LoopbackEcho echo;
    startAgent(gate(GateOpening::Continue));
    const long link = negotiatedLink();
    ASSERT_GE(link, 0);
    // Closed by the cloud.
    ASSERT_TRUE(m_sim.sendRecords(link, {connectSession(7, echo.port())}));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isTcpConnected(7)) == 1; }));
    ASSERT_TRUE(m_sim.sendRecords(link, {registerSession(7), writeSession(7, "hello")}));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isReceived(7, "hello")) == 1; }));
    ASSERT_TRUE(m_sim.sendRecords(link, {cloudsim::sessionClosedRecord(7)}));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isSessionClosed(7)) == 1; }));
    // Closed by the device: the session ends and the agent tells the cloud.
    ASSERT_TRUE(m_sim.sendRecords(link, {connectSession(9, echo.port())}));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isTcpConnected(9)) == 1; }));
    ASSERT_TRUE(m_sim.sendRecords(link, {registerSession(9), writeSession(9, "again")}));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isReceived(9, "again")) == 1; }));
    echo.closeAll();
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isSessionClosed(9)) == 1; }));
    EXPECT_TRUE(m_agent.running());
}

// Replies made while the next connection negotiates wait in the suspend
// queue; a resume sends the unconfirmed frames first, then the queue.
TEST_F(AgentScenarioTest, ResumeSendsUnconfirmedFramesThenRepliesQueuedWhileNegotiating) {
    LoopbackEcho echo;
    GateScript script = gate(GateOpening::NewAssociation);
    script.openings = {GateOpening::NewAssociation, GateOpening::None};
    startAgent(script, true, debugLogging());
    const long first = negotiatedLink();
    ASSERT_GE(first, 0);
    openSession(first, 7, echo);
    m_sim.setCloudAcks(false);
    ASSERT_TRUE(m_sim.sendRecords(first, {writeSession(7, "before")}));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isReceived(7, "before")) == 1; }));
    const long second = reconnected(first);
    ASSERT_GT(second, first);
    // Negotiating: the reply is queued, nothing reaches the cloud.
    ASSERT_TRUE(m_sim.sendRecords(second, {writeSession(7, "during")}));
    ASSERT_TRUE(replyQueued("during"));
    EXPECT_EQ(countRecords(m_sim.ledger(), isReceived(7, "during")), 0u);
    const int64_t association = cloudsim::associationIdOf(m_sim.connection(second).header("Kesto-Association"));
    ASSERT_EQ(association, 7000 + first);
    ASSERT_TRUE(m_sim.sendOpening(static_cast<size_t>(second), GateOpening::Resume));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isReceived(7, "during")) == 1; }));
    // On the second connection: the re-sent frame with "before" comes first.
    std::vector<std::string> order;
    for (const auto& frame : m_sim.connection(second).cloudFrames) {
        for (const MessagePtr& m : frame.messages) {
            if (m->id == 7 && m->v1().tcp_event().has_received()) order.push_back(m->v1().tcp_event().received());
        }
    }
    ASSERT_EQ(order, (std::vector<std::string>{"before", "during"}));
    EXPECT_EQ(m_sim.ledger().changedReplays, 0u);
    EXPECT_EQ(m_sim.ledger().gaps, 0u);
}

TEST_F(AgentScenarioTest, ContinueDropsTheQueueAndStopsSessions) {
    LoopbackEcho echo;
    GateScript script = gate(GateOpening::Continue);
    script.openings = {GateOpening::Continue, GateOpening::None};
    startAgent(script, true, debugLogging());
    const long first = negotiatedLink();
    ASSERT_GE(first, 0);
    openSession(first, 7, echo);
    const long second = reconnected(first);
    ASSERT_GT(second, first);
    ASSERT_TRUE(m_sim.sendRecords(second, {writeSession(7, "queued")}));
    ASSERT_TRUE(replyQueued("queued"));
    ASSERT_TRUE(m_sim.sendOpening(static_cast<size_t>(second), GateOpening::Continue));
    // The session ends (its device connection closes) and the queued reply never comes.
    EXPECT_TRUE(echo.waitEnded(1));
    EXPECT_EQ(echo.ended(), 1);
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isGatePing) >= 2 && l.associations == 2; }));
    EXPECT_EQ(countRecords(m_sim.ledger(), isReceived(7, "queued")), 0u);
    EXPECT_TRUE(m_agent.running());
}

// What the cloud accepted from session `id`'s device, joined in order.
std::string streamOf(const CloudLinkLedger& ledger, int id) {
    std::string stream;
    for (const MessagePtr& m : records(ledger)) {
        if (m && m->id == id && m->v1().tcp_event().has_received()) stream += m->v1().tcp_event().received();
    }
    return stream;
}

// A device streams while the cloud drops the link 100 times and resumes the
// association each time: lines the session read while no link was up wait
// for the next one, so the cloud gets every line exactly once, in order.
TEST_F(AgentScenarioTest, HundredDropsWhileADeviceStreamsLoseNoLine) {
    LoopbackStreamer device;
    // Every link here lives less than a second, so the agent backs off
    // before each reconnection; a short back-off keeps a hundred drops from
    // adding up to most of a minute, and the link is still down for the
    // lines emitted right after each drop.
    auto settings = shortAgentTimers();
    settings["retry-websocket.interval"] = "20";
    settings["quick-disconnect-max-backoff"] = "40";
    startAgent(gate(GateOpening::Resume), true, settings);
    long link = negotiatedLink();
    ASSERT_GE(link, 0);
    ASSERT_TRUE(m_sim.sendRecords(link, {connectSession(7, device.port())}));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isTcpConnected(7)) == 1; }));
    ASSERT_TRUE(m_sim.sendRecords(link, {registerSession(7)}));
    ASSERT_TRUE(device.emit(20));
    for (int drop = 0; drop < 100; ++drop) {
        SCOPED_TRACE(drop);
        // Lines on their way as the link goes, and more while it is down.
        ASSERT_TRUE(device.emit(20));
        ASSERT_TRUE(m_sim.dropConnection(static_cast<size_t>(link)));
        ASSERT_TRUE(device.emit(20));
        ASSERT_TRUE(m_sim.waitFor([link](const std::vector<cloudsim::ConnectionRecord>& records) {
            return records.size() > static_cast<size_t>(link) + 1 && records.back().upgraded;
        }, kEventLimit));
        link = liveLink();
        ASSERT_GE(link, 0);
    }
    const std::string expected = LoopbackStreamer::lines(device.emitted());
    ASSERT_TRUE(waitLedger([&](const CloudLinkLedger& l) { return streamOf(l, 7).size() >= expected.size(); }))
        << streamOf(m_sim.ledger(), 7).size() << " of " << expected.size() << " bytes";
    const CloudLinkLedger ledger = m_sim.ledger();
    EXPECT_EQ(streamOf(ledger, 7), expected);
    EXPECT_EQ(ledger.gaps, 0u);
    EXPECT_EQ(ledger.changedReplays, 0u);
    EXPECT_EQ(countRecords(ledger, isSessionClosed(7)), 0u);
    EXPECT_TRUE(m_agent.running());
}

// The same, but the cloud starts a new association: what the session said
// meanwhile cannot be delivered, so the session is closed towards the cloud
// and the loss is logged with its size, never silent.
TEST_F(AgentScenarioTest, ANewAssociationClosesTheStreamingSessionAndLogsTheLoss) {
    LoopbackStreamer device;
    GateScript script = gate(GateOpening::Resume);
    script.openings = {GateOpening::Resume, GateOpening::None};
    startAgent(script, true, debugLogging());
    const long first = negotiatedLink();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(m_sim.sendRecords(first, {connectSession(7, device.port())}));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isTcpConnected(7)) == 1; }));
    ASSERT_TRUE(m_sim.sendRecords(first, {registerSession(7)}));
    ASSERT_TRUE(device.emit(5));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return streamOf(l, 7).size() == 5 * 8; }));
    const long second = reconnected(first);
    ASSERT_GT(second, first);
    // Negotiating: the session's lines wait in the agent.
    ASSERT_TRUE(device.emit(5));
    ASSERT_TRUE(m_agent.waitForLog([](const std::string& log) {
        const size_t traced = log.find("received: \"L000005");
        return traced != std::string::npos && log.find(" suspend ", traced) != std::string::npos;
    }, kEventLimit));
    ASSERT_TRUE(m_sim.sendOpening(static_cast<size_t>(second), GateOpening::NewAssociation));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return countRecords(l, isSessionClosed(7)) == 1; }));
    EXPECT_TRUE(m_agent.waitForLog([](const std::string& log) {
        return log.find("session 7 closed: ") != std::string::npos &&
               log.find(" bytes of replies held for the cloud were lost with the association") != std::string::npos;
    }, kEventLimit));
    EXPECT_EQ(streamOf(m_sim.ledger(), 7), LoopbackStreamer::lines(5));
    EXPECT_TRUE(m_agent.running());
}

struct ExitCase {
    const char* name;
    PongMode pongs;
    std::string maxLag;  // "" keeps the default
    std::string command; // sent once associated; "" for none
    const char* reason;
};

class AgentExitTest : public AgentScenarioTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(AgentExitTest, EndsTheProcessWithStatusOne) {
    const ExitCase& c = GetParam();
    GateScript script = gate(GateOpening::Continue);
    script.pongs = c.pongs;
    auto settings = shortAgentTimers();
    if (!c.maxLag.empty()) settings["ping.max-lag"] = c.maxLag;
    startAgent(script, true, settings);
    if (!c.command.empty()) {
        const long link = liveLink();
        ASSERT_GE(link, 0);
        ASSERT_TRUE(m_agent.waitForStatus("connectionState", "1", kEventLimit));
        ASSERT_TRUE(m_sim.sendRecords(link, {cloudsim::commandRecord(1, c.command)}));
    }
    const int status = m_agent.waitExit(kEventLimit);
    ASSERT_NE(status, -1) << "still running";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(m_agent.logHas(c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Violations, AgentExitTest,
    ::testing::Values(ExitCase{"WrongSession", PongMode::WrongSession, "", "", "received pong with an incorrect session!"},
                      ExitCase{"RepeatedPong", PongMode::Repeat, "", "", "received pong with out-of-order sequence/attempt!"},
                      ExitCase{"FuturePong", PongMode::OutOfBounds, "", "", "received pong with out-of-bounds sequence!"},
                      ExitCase{"TooOldPong", PongMode::Answer, "100", "",
                               "received an old pong that indicates a round-trip that is too long!"},
                      ExitCase{"CmdExit", PongMode::Answer, "", "exit", "cloud sent exit message"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(AgentScenarioTest, ChildAgentsComeAndGoAndBadChildDomainsAreIgnored) {
    startAgent(gate(GateOpening::Continue), true, shortAgentTimers(), {"--child-url", m_sim.baseUrl()});
    const long link = negotiatedLink();
    ASSERT_GE(link, 0);
    ASSERT_TRUE(m_sim.sendRecords(link, {cloudsim::childAgentRecord(true, "../evil", "acme", kScenarioSecret, "p-uuid"),
                                         cloudsim::childAgentRecord(true, "kid", "acme", kScenarioSecret, "p-uuid")}));
    const long child = m_sim.waitForLiveCloudLink("acme", kEventLimit);
    ASSERT_GE(child, 0);
    EXPECT_EQ(m_sim.connection(child).header("Kesto-Agent-Shared-Parent-UUID"), "p-uuid");
    EXPECT_TRUE(m_agent.logHas("launch_child_agent ignored: domain is not a host label"));
    ASSERT_TRUE(m_sim.sendRecords(link, {cloudsim::childAgentRecord(false, "kid", "acme", kScenarioSecret, "p-uuid")}));
    ASSERT_TRUE(m_sim.waitFor([child](const std::vector<cloudsim::ConnectionRecord>& records) {
        return records[static_cast<size_t>(child)].closed;
    }, kEventLimit));
    EXPECT_EQ(m_sim.liveCloudLink(), link);
    EXPECT_TRUE(m_agent.running());
}

// Bad input on the gate: the agent logs it, the link stays up.
TEST_F(AgentScenarioTest, BadGateInputLeavesTheLinkUp) {
    startAgent(gate(GateOpening::Continue));
    const long link = negotiatedLink();
    ASSERT_GE(link, 0);
    ASSERT_TRUE(m_sim.sendRecords(
        link, {cloudsim::cloudRecord(4242, [](AgentMsg& m) { m.mutable_tcp_command()->set_write("x"); }),
               cloudsim::cloudGate([](GateMsg& g) { g.mutable_ping()->set_sequence(1); }),
               cloudsim::cloudGate([](GateMsg&) {}), cloudsim::sessionClosedRecord(31),
               cloudsim::cloudGate([](GateMsg& g) { g.mutable_try_later()->set_delayinmillis(-5); })}));
    // try_later with a negative delay reconnects at once.
    ASSERT_TRUE(m_sim.waitFor([link](const std::vector<cloudsim::ConnectionRecord>& records) {
        return records.size() > static_cast<size_t>(link) + 1 && records.back().upgraded;
    }, kEventLimit));
    ASSERT_TRUE(waitLedger([](const CloudLinkLedger& l) { return l.associations >= 2; }));
    EXPECT_TRUE(m_agent.running());
}

}  // namespace
