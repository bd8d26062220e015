// UDP bound sessions, the UDP manager and port listeners over loopback, with
// inbox actors standing in for agents and a stand-in subnet map.

#include <gtest/gtest.h>

#include <Poco/Net/DatagramSocket.h>

#include <fstream>
#include <thread>
#include <vector>

#include "CapturingLogger.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SubnetMatch.h"
#include "agentlib/net/UdpBoundSession.h"
#include "agentlib/net/UdpFailSession.h"
#include "agentlib/net/UdpManager.h"
#include "agentlib/net/UdpSendingSession.h"
#include "agentlib/net/UdpSessionProps.h"
#include "agentlib/net/UdpTimeoutCount.h"
#include "net/SessionTestSupport.h"

namespace {

InetAddr udpAddress(const std::string& ip, int port = -1, int mask = -1) {
    InetAddr out = fromIPAddress(Poco::Net::IPAddress(ip));
    if (port >= 0) out.set_port(port);
    if (mask >= 0) out.set_mask(mask);
    return out;
}

int freeUdpPort() {
    Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    return probe.address().port();
}

std::shared_ptr<Message> udpBindRequest(int id, int port, const std::string& ip = "127.0.0.1") {
    auto message = newMessage(-2);
    UdpCreateBoundSession* create =
        message->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_bound_session();
    create->set_create_for(id);
    *create->mutable_bind()->mutable_local_address() = udpAddress(ip, port);
    return message;
}

std::shared_ptr<Message> sendCommand(int id, const std::string& payload, const InetAddr& target,
                                     const ActorRef& ackTo = ActorRef()) {
    auto message = newMessage(id);
    UdpPacket* packet = message->protocol.mutable_v1()->mutable_udp_command()->mutable_send();
    packet->set_payload(payload);
    *packet->mutable_target() = target;
    message->ackTo = ackTo;
    return message;
}

void sendFrom(const std::string& sourceIp, int port, const std::string& payload) {
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress(sourceIp, 0), false);
    sender.sendTo(payload.data(), static_cast<int>(payload.size()),
                  Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
}

std::string payloadOf(const Received& item) {
    return item.message ? item.message->v1().udp_event().received().payload() : std::string("<none>");
}

class UdpSessionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        registerUdpSessionProps();
        m_subnetMap = spawn(scripted([this](ScriptedActor& actor) {
                                actor.onMessage = [this](const MessagePtr& message) {
                                    if (!message->v1().internal().has_subnet_message()) return;
                                    auto update = newMessage(Message::kInternalId);
                                    SubnetMessage* subnets =
                                        update->protocol.mutable_v1()->mutable_internal()->mutable_subnet_message();
                                    subnets->set_op(SubnetMessage::UPDATE);
                                    for (const auto& [subnet, agent] : m_table) {
                                        *subnets->add_subnet() = subnet;
                                        update->actors.push_back(agent);
                                    }
                                    Actor::tell(Actor::sender(), update, Actor::self());
                                    m_probe.record("subscribed");
                                };
                            }),
                            "SubnetMap");
        m_manager = spawn(UdpManager::props(m_subnetMap), "UdpManager");
        m_agentA = inboxActor("AgentA", m_inboxA);
        m_agentB = inboxActor("AgentB", m_inboxB);
        m_acks = inboxActor("Producer", m_ackInbox);
    }
    void TearDown() override {
        m_table.clear();
        m_subnetMap.reset();
        m_manager.reset();
        m_agentA.reset();
        m_agentB.reset();
        m_acks.reset();
        SessionTest::TearDown();
        // A test that traced gives the channel back even when it failed early.
        setChannelLogger(LogChannel::UdpTrace, nullptr);
    }

    // A bound session for `agent` (owner and requester), bound once `bound`
    // reached the agent; the bound event is returned.
    ActorRef boundSession(const ActorRef& agent, const std::shared_ptr<Inbox>& inbox, int id, int port,
                          Received* answer = nullptr) {
        ActorRef session = spawn(UdpBoundSession::props(agent, agent, id, port, nullptr, m_manager),
                                 "UdpBound" + std::to_string(port) + "Session" + std::to_string(id));
        send(session, udpBindRequest(id, port), agent);
        EXPECT_TRUE(inbox->take(isAddEndpoint(id)).message);
        Received first = inbox->take([](const Message& m) { return isUdpBound(m) || isUdpFailed(m); });
        if (answer) *answer = first;
        return session;
    }

    // A session of agent A (id 7) bound to a free port; empty when the
    // binding failed.
    ActorRef boundOnFreePort(int& port) {
        port = freeUdpPort();
        Received bound;
        ActorRef session = boundSession(m_agentA, m_inboxA, 7, port, &bound);
        if (!bound.message || !isUdpBound(*bound.message)) return ActorRef();
        return session;
    }

    // The listener asks for a 4 MiB receive buffer, which the kernel grants
    // up to net.core.rmem_max; with the system's small default a burst or a
    // fast stream overflows. Why a test cannot run here, or nothing.
    static std::string smallReceiveBuffers() {
        int rmemMax = 0;
        std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
        if (rmemMax >= 4 * 1024 * 1024) return std::string();
        return "net.core.rmem_max " + std::to_string(rmemMax) + " is below 4 MiB";
    }

    size_t acksSoFar() {
        drain(m_acks, m_ackInbox);
        return m_ackInbox->count(isAck);
    }

    std::vector<std::pair<InetAddr, ActorRef>> m_table;
    Probe m_probe;
    ActorRef m_subnetMap;
    ActorRef m_manager;
    std::shared_ptr<Inbox> m_inboxA = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_inboxB = std::make_shared<Inbox>();
    std::shared_ptr<Inbox> m_ackInbox = std::make_shared<Inbox>();
    ActorRef m_agentA;
    ActorRef m_agentB;
    ActorRef m_acks;
};

TEST_F(UdpSessionTest, TwoAgentsShareOnePortAndGetDatagramsBySourceSubnet) {
    setKey("UdpBoundSession.window-size", "16");
    m_table = {{udpAddress("127.0.0.0", -1, 24), m_agentA}, {udpAddress("127.0.1.0", -1, 24), m_agentB}};
    const int port = freeUdpPort();
    Received bound;
    ActorRef sessionA = boundSession(m_agentA, m_inboxA, 7, port, &bound);
    ASSERT_TRUE(bound.message && isUdpBound(*bound.message));
    EXPECT_EQ(bound.message->id, 7);
    EXPECT_EQ(bound.message->v1().udp_event().bound().port(), port);
    ActorRef sessionB = boundSession(m_agentB, m_inboxB, 8, port, &bound);
    ASSERT_TRUE(bound.message && isUdpBound(*bound.message));
    ASSERT_TRUE(m_probe.waitFor("subscribed"));

    sendFrom("127.0.1.7", port, "for B");
    Received atB = m_inboxB->take(isUdpReceived);
    EXPECT_EQ(payloadOf(atB), "for B");
    EXPECT_EQ(atB.message->id, 8);
    EXPECT_EQ(toSocketAddress(atB.message->v1().udp_event().received().target(), 0).host().toString(), "127.0.1.7");
    sendFrom("127.0.0.9", port, "for A");
    Received atA = m_inboxA->take(isUdpReceived);
    EXPECT_EQ(payloadOf(atA), "for A");
    EXPECT_EQ(atA.message->id, 7);
    // A source no agent is responsible for is dropped; the next one still flows.
    sendFrom("127.0.2.5", port, "nobody");
    sendFrom("127.0.1.8", port, "B again");
    EXPECT_EQ(payloadOf(m_inboxB->take(isUdpReceived)), "B again");
    EXPECT_EQ(m_inboxA->count(isUdpReceived), 0u);
}

TEST_F(UdpSessionTest, WindowOfOneHoldsEachDatagramUntilTheRequesterReleasesTheLast) {
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    sendFrom("127.0.0.1", port, "one");
    Received first = m_inboxA->take(isUdpReceived);
    EXPECT_EQ(payloadOf(first), "one");
    sendFrom("127.0.0.1", port, "two");
    sendFrom("127.0.0.1", port, "three");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_inboxA->count(isUdpReceived), 0u);
    first = Received();
    Received second = m_inboxA->take(isUdpReceived);
    EXPECT_EQ(payloadOf(second), "two");
    // Exactly one acknowledgement per datagram: the third still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_inboxA->count(isUdpReceived), 0u);
    second = Received();
    EXPECT_EQ(payloadOf(m_inboxA->take(isUdpReceived)), "three");
}

TEST_F(UdpSessionTest, ReleasingAFullWindowDeliversTheWaitingDatagramsWithoutFurtherTraffic) {
    setKey("UdpBoundSession.window-size", "4");
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    auto takeInOrder = [&](int from, int to, std::vector<Received>& held) {
        for (int i = from; i < to; ++i) {
            held.push_back(m_inboxA->take(isUdpReceived));
            ASSERT_EQ(payloadOf(held.back()), std::to_string(i));
        }
    };
    std::vector<Received> held;
    for (int i = 0; i < 4; ++i) sendFrom("127.0.0.1", port, std::to_string(i));
    takeInOrder(0, 4, held);
    // The window is full: these wait in the socket.
    for (int i = 4; i < 12; ++i) sendFrom("127.0.0.1", port, std::to_string(i));
    // Releasing the whole window at once; nothing else reaches the socket
    // from here on, so only the acknowledgements can bring the rest.
    for (int batch = 4; batch < 12; batch += 4) {
        held.clear();
        takeInOrder(batch, batch + 4, held);
    }
    held.clear();
    sendFrom("127.0.0.1", port, "last");
    EXPECT_EQ(payloadOf(m_inboxA->take(isUdpReceived)), "last");
    EXPECT_EQ(m_inboxA->count(isUdpReceived), 0u);
}

TEST_F(UdpSessionTest, ABurstWaitsInTheSocketWhileTheWindowIsFullAndArrivesWhole) {
    if (const std::string why = smallReceiveBuffers(); !why.empty()) GTEST_SKIP() << why;
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    sendFrom("127.0.0.1", port, "first");
    Received first = m_inboxA->take(isUdpReceived);
    ASSERT_EQ(payloadOf(first), "first");
    // Window 1 is full: the listener reads nothing until `first` is released.
    constexpr int kBurst = 2000;
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(port));
    for (int i = 0; i < kBurst; ++i) {
        std::string payload = std::to_string(i);
        payload.resize(100, '.');
        sender.sendTo(payload.data(), static_cast<int>(payload.size()), target);
    }
    first = Received();
    for (int i = 0; i < kBurst; ++i) {
        std::string payload = payloadOf(m_inboxA->take(isUdpReceived));
        ASSERT_EQ(payload.substr(0, payload.find('.')), std::to_string(i));
        ASSERT_EQ(payload.size(), 100u);
    }
}

// A sender about as fast as the path: the socket runs empty between
// datagrams again and again, so reads after an acknowledgement and reads
// after the select actor's report take turns. Each datagram arrives once, in
// order, within the window.
TEST_F(UdpSessionTest, AStreamThatKeepsRunningDryArrivesWholeAndInOrder) {
    if (const std::string why = smallReceiveBuffers(); !why.empty()) GTEST_SKIP() << why;
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    constexpr int kStream = 3000;
    std::thread sender([port] {
        Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), false);
        const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(port));
        for (int i = 0; i < kStream; ++i) {
            const std::string payload = std::to_string(i);
            socket.sendTo(payload.data(), static_cast<int>(payload.size()), target);
            // Now ahead of the listener, now behind it.
            for (int spin = 0; spin < (i % 7) * 50; ++spin) std::this_thread::yield();
        }
    });
    int inOrder = 0;
    bool windowHeld = true;
    for (; inOrder < kStream; ++inOrder) {
        const Received item = m_inboxA->take(isUdpReceived);
        if (payloadOf(item) != std::to_string(inOrder)) break;
        // Window 1: the next is handed on only once this one is released.
        if (m_inboxA->count(isUdpReceived) != 0) {
            windowHeld = false;
            break;
        }
    }
    sender.join();
    EXPECT_EQ(inOrder, kStream);
    EXPECT_TRUE(windowHeld);
}

struct WaitingBurst {
    const char* name;
    int window;     // UdpBoundSession.window-size; 0: none
    int passLimit;  // UdpManager.max-processed-packets; 0: none
    int burst;      // datagrams waiting in the socket before the first read
};

class UdpWaitingBurstTest : public UdpSessionTest, public ::testing::WithParamInterface<WaitingBurst> {};

// Datagrams already waiting are read several to a system call: every one
// arrives, in order; while the requester holds a full window no further one
// is handed on, and a released window is filled whole again, also past the
// number one call reads and within a pass limit below the window.
TEST_P(UdpWaitingBurstTest, ArrivesWholeInOrderAndNeverBeyondTheWindow) {
    const WaitingBurst& c = GetParam();
    setKey("UdpBoundSession.window-size", std::to_string(c.window));
    setKey("UdpManager.max-processed-packets", std::to_string(c.passLimit));
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    const Poco::Net::SocketAddress target("127.0.0.1", static_cast<Poco::UInt16>(port));
    // Sent at once: what the window does not take yet waits in the socket.
    for (int i = 0; i < c.burst; ++i) {
        const std::string payload = std::to_string(i);
        sender.sendTo(payload.data(), static_cast<int>(payload.size()), target);
    }
    const int group = c.window > 0 ? c.window : c.burst;
    std::vector<Received> held;
    for (int next = 0; next < c.burst;) {
        for (int i = 0; i < group && next < c.burst; ++i, ++next) {
            held.push_back(m_inboxA->take(isUdpReceived));
            ASSERT_EQ(payloadOf(held.back()), std::to_string(next));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(m_inboxA->count(isUdpReceived), 0u) << "beyond the window after datagram " << next;
        held.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpWaitingBurstTest,
                         ::testing::Values(WaitingBurst{"WindowOne", 1, 0, 5}, WaitingBurst{"WindowThree", 3, 0, 10},
                                           WaitingBurst{"WindowOfOneCall", 16, 0, 40},
                                           WaitingBurst{"WindowPastOneCall", 20, 0, 45},
                                           WaitingBurst{"PassLimitBelowTheWindow", 8, 3, 20},
                                           WaitingBurst{"NoWindow", 0, 0, 40},
                                           WaitingBurst{"NoWindowWithPassLimit", 0, 5, 23}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty datagram is handed to nobody; the ones read in the same call
// after it still arrive.
TEST_F(UdpSessionTest, AnEmptyDatagramIsDroppedAndTheOnesReadWithItArrive) {
    setKey("UdpBoundSession.window-size", "4");
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    std::vector<Received> held;
    for (int i = 0; i < 4; ++i) sendFrom("127.0.0.1", port, "held");
    for (int i = 0; i < 4; ++i) held.push_back(m_inboxA->take(isUdpReceived));
    // Waiting together while the window is full, read by one call.
    for (const char* payload : {"x", "", "y", "z"}) sendFrom("127.0.0.1", port, payload);
    held.clear();
    for (const char* payload : {"x", "y", "z"}) EXPECT_EQ(payloadOf(m_inboxA->take(isUdpReceived)), payload);
    sendFrom("127.0.0.1", port, "after");
    EXPECT_EQ(payloadOf(m_inboxA->take(isUdpReceived)), "after");
    EXPECT_EQ(m_inboxA->count(isUdpReceived), 0u);
}

TEST_F(UdpSessionTest, EachDatagramKeepsItsOwnLengthAfterALargerOne) {
    setKey("UdpBoundSession.window-size", "16");
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    // The largest IPv4 datagram, then a short one read into the same buffer.
    const std::string large(65507, 'L');
    sendFrom("127.0.0.1", port, large);
    sendFrom("127.0.0.1", port, "ab");
    EXPECT_EQ(payloadOf(m_inboxA->take(isUdpReceived)), large);
    EXPECT_EQ(payloadOf(m_inboxA->take(isUdpReceived)), "ab");
}

// A read pass's limit and trace switch are kept between passes and read
// again after a change of the configuration: each change, made while the
// listener runs, counts from the next datagram's pass.
TEST_F(UdpSessionTest, PassLimitAndTraceSwitchChangedWhileRunningCountFromTheNextPass) {
    setKey("UdpBoundSession.window-size", "16");
    setKey("UdpManager.debug", "1");  // the limit's line at information level
    setLogLevel(6);
    auto trace = std::make_shared<CapturingLogger>();
    setChannelLogger(LogChannel::UdpTrace, trace);
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    const std::string limitLine = "Maximum number of packets to be processed has been reached";
    // Each datagram is read by a pass of its own: the one before it has
    // reached the requester and its pass has found the socket empty, once
    // the next has arrived.
    auto deliver = [&](const std::string& payload) {
        sendFrom("127.0.0.1", port, payload);
        EXPECT_EQ(payloadOf(m_inboxA->take(isUdpReceived)), payload);
    };

    deliver("built-in limit");
    deliver("still");
    EXPECT_EQ(m_logger->countContaining(limitLine), 0u);

    setKey("UdpManager.max-processed-packets", "1");
    setKey("debug.udp-trace", "1");
    deliver("limited");
    EXPECT_TRUE(m_logger->waitForLine(limitLine));
    EXPECT_TRUE(trace->waitForLine(" 7 bytes; sending to "));

    setKey("UdpManager.max-processed-packets", "0");
    for (const char* payload : {"unlimited", "again", "and again"}) deliver(payload);
    EXPECT_EQ(m_logger->countContaining(limitLine), 1u);
}

TEST_F(UdpSessionTest, TheSourceAddressAndPortOfEachDatagramReachTheRequester) {
    int id = 20;
    for (const std::string ip : {"127.0.0.1", "::1"}) {
        ++id;
        Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress(ip, 0), false);
        const int port = probe.address().port();
        probe.close();
        ActorRef session = spawn(UdpBoundSession::props(m_agentA, m_agentA, id, port, nullptr, m_manager),
                                 "UdpBound" + std::to_string(port) + "Session" + std::to_string(id));
        send(session, udpBindRequest(id, port, ip), m_agentA);
        ASSERT_TRUE(m_inboxA->take(isUdpBound).message) << ip;
        Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress(ip, 0), false);
        sender.sendTo("x", 1, Poco::Net::SocketAddress(ip, static_cast<Poco::UInt16>(port)));
        Received got = m_inboxA->take(isUdpReceived);
        ASSERT_TRUE(got.message) << ip;
        const InetAddr& source = got.message->v1().udp_event().received().target();
        EXPECT_EQ(toSocketAddress(source, 0).toString(), sender.address().toString()) << ip;
        stopAndWait(session);
    }
}

TEST_F(UdpSessionTest, PortZeroRequestsGetPrivateListenersNamedByRequestId) {
    for (int id : {12, 13}) {
        auto request = udpBindRequest(id, 0);
        request->id = id;
        request->actors.push_back(m_agentA);
        send(m_manager, request, m_agentB);  // B plays the session
        Received bound = m_inboxB->take(isUdpBound);
        ASSERT_TRUE(bound.message);
        EXPECT_EQ(actorNameText(bound.sender), "UdpSingleListener" + std::to_string(id));
        EXPECT_EQ(bound.message->id, id);
        EXPECT_EQ(bound.message->v1().udp_event().bound().port(), 0);
    }
}

TEST_F(UdpSessionTest, IdlePrivateListenerEndsItsSessionDespiteItsOwnTimerTicks) {
    setKey("UdpService.receive-timeout", "300");
    setKey("UdpManager.check-ports-ms", "20");
    const int before = udpReceiveTimeouts();
    Received bound;
    ActorRef session = boundSession(m_agentA, m_inboxA, 9, 0, &bound);
    ASSERT_TRUE(bound.message && isUdpBound(*bound.message));
    ActorCell::awaitTermination(session);
    EXPECT_EQ(udpReceiveTimeouts(), before + 1);
}

TEST_F(UdpSessionTest, UnbindOfTheLastSessionEndsTheListener) {
    setLogLevel(7);
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    auto unbind = newMessage(7);
    unbind->protocol.mutable_v1()->mutable_udp_command()->mutable_unbind();
    send(session, unbind, m_agentA);
    Received unbound = m_inboxA->take(isUdpUnbound);
    ASSERT_TRUE(unbound.message);
    EXPECT_EQ(unbound.message->id, 7);
    ActorCell::awaitTermination(session);
    EXPECT_TRUE(m_logger->waitForLine("all owners gone, terminate UdpListener" + std::to_string(port)));
}

TEST_F(UdpSessionTest, PortInUseFailsTheBindCleanly) {
    Poco::Net::DatagramSocket busy(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    const int port = busy.address().port();
    Received answer;
    ActorRef session = boundSession(m_agentA, m_inboxA, 7, port, &answer);
    ASSERT_TRUE(answer.message && isUdpFailed(*answer.message));
    EXPECT_EQ(answer.message->id, 7);
    EXPECT_EQ(answer.message->v1().udp_event().command_failed().bind().local_address().port(), port);
    ActorCell::awaitTermination(session);
    // The next request for the port gets a fresh listener, which fails the same way.
    ActorRef again = boundSession(m_agentA, m_inboxA, 8, port, &answer);
    ASSERT_TRUE(answer.message && isUdpFailed(*answer.message));
    ActorCell::awaitTermination(again);
}

TEST_F(UdpSessionTest, SendsGoOutThroughTheListenerAndAFailedSendKeepsTheBinding) {
    int port = 0;
    ActorRef session = boundOnFreePort(port);
    ASSERT_TRUE(session);
    Poco::Net::DatagramSocket peer(Poco::Net::SocketAddress("127.0.0.1", 0), false);
    peer.setReceiveTimeout(Poco::Timespan(60, 0));
    const InetAddr target = fromSocketAddress(peer.address());

    send(session, sendCommand(7, "out", target, m_acks), m_agentA);
    char buffer[64];
    Poco::Net::SocketAddress from;
    int n = peer.receiveFrom(buffer, sizeof(buffer), from);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "out");
    EXPECT_EQ(from.port(), port);
    ASSERT_TRUE(m_ackInbox->take(isAck).message);

    InetAddr bad;
    bad.set_addr(std::string("\x7f\x00\x01", 3));
    bad.set_port(9);
    send(session, sendCommand(7, "lost", bad), m_agentA);
    Received failed = m_inboxA->take(isUdpFailed);
    ASSERT_TRUE(failed.message);
    EXPECT_TRUE(failed.message->v1().udp_event().command_failed().has_send());

    send(session, sendCommand(7, "still bound", target, m_acks), m_agentA);
    n = peer.receiveFrom(buffer, sizeof(buffer), from);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "still bound");
    ASSERT_TRUE(m_ackInbox->take(isAck).message);
    EXPECT_EQ(acksSoFar(), 0u);
    EXPECT_NE(session->state(), ActorCell::DEAD);
}

TEST_F(UdpSessionTest, FailSessionRegistersAnswersTheBindAsFailedAndEnds) {
    ActorRef session = spawn(UdpFailSession::props(m_agentA, 31), "UdpFailedBind514Session31");
    auto request = udpBindRequest(31, 514);
    send(session, request, m_agentA);
    ASSERT_TRUE(m_inboxA->take(isAddEndpoint(31)).message);
    Received failed = m_inboxA->take(isUdpFailed);
    ASSERT_TRUE(failed.message);
    EXPECT_EQ(failed.message->id, 31);
    EXPECT_EQ(failed.message->v1().udp_event().command_failed().bind().SerializeAsString(),
              request->v1().udp_proxy_control().create_bound_session().bind().SerializeAsString());
    ActorCell::awaitTermination(session);
}

TEST_F(UdpSessionTest, SendingSessionSendsToIpv4AndIpv6TargetsAndAcknowledgesEach) {
    ActorRef session = spawn(UdpSendingSession::props(m_agentA, 40), "UdpSendingSession40");
    auto create = newMessage(-2);
    create->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_sending_session()->set_create_for(40);
    create->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_sending_session()->mutable_simple();
    send(session, create, m_agentA);
    ASSERT_TRUE(m_inboxA->take(isAddEndpoint(40)).message);
    ASSERT_TRUE(m_inboxA->take([](const Message& m) { return m.v1().udp_event().has_simple_sender_ready(); })
                    .message);
    for (const std::string ip : {"127.0.0.1", "::1"}) {
        Poco::Net::DatagramSocket peer(Poco::Net::SocketAddress(ip, 0), false);
        peer.setReceiveTimeout(Poco::Timespan(60, 0));
        send(session, sendCommand(40, "to " + ip, fromSocketAddress(peer.address()), m_acks), m_agentA);
        char buffer[64];
        Poco::Net::SocketAddress from;
        int n = peer.receiveFrom(buffer, sizeof(buffer), from);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "to " + ip);
        ASSERT_TRUE(m_ackInbox->take(isAck).message);
    }
    EXPECT_EQ(acksSoFar(), 0u);
    stopAndWait(session);
}

TEST(SubnetMatch, FollowsTheDispatchRule) {
    struct Case {
        const char* subnet;
        int mask;
        const char* source;
        bool match;
    };
    const Case cases[] = {
        {"10.1.0.0", 16, "10.1.2.3", true},     {"10.1.0.0", 16, "10.1.255.255", true},
        {"10.1.0.0", 16, "10.1.0.0", false},    {"10.1.0.0", 16, "10.2.0.0", false},
        {"10.1.7.9", 16, "10.1.0.5", true},     {"10.0.0.4", 31, "10.0.0.4", true},
        {"10.0.0.4", 31, "10.0.0.5", true},     {"10.0.0.4", 32, "10.0.0.4", true},
        {"10.0.0.4", 30, "10.0.0.4", false},    {"0.0.0.0", 0, "200.1.2.3", true},
        {"0.0.0.0", 0, "255.255.255.255", true},
    };
    for (const Case& c : cases) {
        uint32_t source = 0;
        ASSERT_TRUE(ipv4HostOrder(udpAddress(c.source), source));
        EXPECT_EQ(subnetContains(udpAddress(c.subnet, -1, c.mask), source), c.match)
            << c.subnet << "/" << c.mask << " " << c.source;
    }
    EXPECT_THROW(subnetContains(udpAddress("10.0.0.0", -1, 33), 1), std::runtime_error);
    EXPECT_THROW(subnetContains(udpAddress("::1", -1, 64), 1), std::runtime_error);
}

}  // namespace
