#pragma once
// Shared pieces of the TCP and UDP session tests: a fixture with the built-in
// configuration, a running actor system and an installed select front; an
// inbox actor that stands in for the agent (it keeps every message it gets,
// so a test decides when each is released); and an acknowledgement counter.

#include <source_location>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "actor/InboxActor.h"
#include "net/SelectFrontTest.h"
#include "agent/v1/agent.pb.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"

// Matchers.
inline std::function<bool(const Message&)> isAddEndpoint(int session) {
    return [session](const Message& m) {
        return m.v1().internal().has_agent() && m.v1().internal().agent().op() == AgentProtobuf::ADD_ENDPOINT &&
               m.v1().internal().agent().session() == session;
    };
}
inline bool isTcpReceived(const Message& m) { return m.v1().tcp_event().has_received(); }
inline bool isTcpConnected(const Message& m) { return m.v1().tcp_event().has_connected(); }
inline bool isTcpFailed(const Message& m) { return m.v1().tcp_event().has_command_failed(); }
inline bool isTcpClosed(const Message& m) { return m.v1().tcp_event().has_connection_closed(); }
inline bool isTcpBound(const Message& m) { return m.v1().tcp_event().has_bound(); }
inline bool isSurrogate(const Message& m) { return m.v1().tcp_proxy_control().has_create_connection_surrogate(); }
inline bool isUdpReceived(const Message& m) { return m.v1().udp_event().has_received(); }
inline bool isUdpBound(const Message& m) { return m.v1().udp_event().has_bound(); }
inline bool isUdpFailed(const Message& m) { return m.v1().udp_event().has_command_failed(); }
inline bool isUdpUnbound(const Message& m) { return m.v1().udp_event().has_unbound(); }
inline bool isAck(const Message& m) { return &m == Message::Ack.get(); }

class SessionTest : public SelectFrontTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        initNetworkTest();
        copyBuiltInDefaults();
        startWithSelectFront();
    }

    void TearDown() override {
        m_inboxActors.clear();
        stopSystemWakingTheSelectActor();
        // Held messages and senders would keep cells alive.
        for (const auto& inbox : m_inboxes) inbox->clear();
        Selecter::resetGlobal();
        ActorTest::TearDown();
    }

    // An actor standing in for the agent (or any handler): every message it
    // gets goes to `inbox`.
    ActorRef inboxActor(const std::string& name, std::shared_ptr<Inbox> inbox) {
        ActorRef ref = spawn(inboxProps(inbox), name);
        m_inboxActors.push_back(ref);
        m_inboxes.push_back(inbox);
        return ref;
    }

    // Tells `message` to `target` from `sender`.
    static void send(const ActorRef& target, MessagePtr message, const ActorRef& sender) {
        target->tell(sender, std::move(message));
    }

    std::vector<ActorRef> m_inboxActors;
    std::vector<std::shared_ptr<Inbox>> m_inboxes;
};
