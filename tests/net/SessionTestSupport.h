#pragma once
// Shared pieces of the TCP and UDP session tests: a fixture with the built-in
// configuration, a running actor system and an installed select front; an
// inbox actor that stands in for the agent (it keeps every message it gets,
// so a test decides when each is released); and an acknowledgement counter.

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
#include "net/SelectFrontTest.h"
#include "agent/v1/agent.pb.h"
#include "agentlib/net/NetworkSecurity.h"
#include "agentlib/net/Selecter.h"

// What an inbox actor got: the message and its sender.
struct Received {
    MessagePtr message;
    ActorRef sender;
};

// Keeps everything its actor receives until a test takes it.
class Inbox {
public:
    void put(Received item) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.push_back(std::move(item));
        m_changed.notify_all();
    }

    // Takes the first message that satisfies `match`, waiting for it; an empty
    // result after the hang guard.
    Received take(const std::function<bool(const Message&)>& match) {
        std::unique_lock<std::mutex> lock(m_lock);
        Received found;
        m_changed.wait_for(lock, kHangGuard, [&] {
            for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                if (match(*it->message)) {
                    found = std::move(*it);
                    m_items.erase(it);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Messages matching `match` held now, without waiting.
    size_t count(const std::function<bool(const Message&)>& match) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const auto& item : m_items) n += match(*item.message) ? 1 : 0;
        return n;
    }

    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_items.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Received> m_items;
};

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
        ActorRef ref = spawn(scripted([inbox](ScriptedActor& actor) {
                                 actor.onMessage = [inbox](const MessagePtr& message) {
                                     inbox->put(Received{message, Actor::sender()});
                                 };
                                 actor.onTerminated = [] {};
                             }),
                             name);
        m_inboxActors.push_back(ref);
        m_inboxes.push_back(inbox);
        return ref;
    }

    // Tells `message` to `target` from `sender`.
    static void send(const ActorRef& target, MessagePtr message, const ActorRef& sender) {
        target->tell(sender, std::move(message));
    }

    // Waits until every message told to `actor` before this call was
    // handled: a marker message goes through its mailbox after them.
    static void drain(const ActorRef& actor, const std::shared_ptr<Inbox>& inbox) {
        static std::atomic<int> next{1 << 20};
        int value = next++;
        actor->tell(ActorRef(), testMessage(value));
        inbox->take([value](const Message& m) {
            return m.v1().internal().has_test() && m.v1().internal().test().value() == value;
        });
    }

    std::vector<ActorRef> m_inboxActors;
    std::vector<std::shared_ptr<Inbox>> m_inboxes;
};
