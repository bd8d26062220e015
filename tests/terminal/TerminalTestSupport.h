#pragma once
// The test cloud of the remote-terminal tests: an actor in the agent's place
// that makes "SshService" through its factory hook (on a "service"
// dispatcher of its own), registers whoever sends ADD_ENDPOINT, routes what
// the test sends as the cloud to the actor registered under the message's
// id, and records what would reach the cloud: messages from the registered
// actor of their id, gate log and Telnet status lines from anyone, and
// session_closed when a registered session ends. Records are copies, so
// results are released (and acknowledged) at once unless the test asks the
// cloud to hold them.

#include <source_location>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "actor/ActorTestSupport.h"
#include "agent/v1/ssh.pb.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/Dispatcher.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/terminal/SshHostKeys.h"
#include "agentlib/terminal/TerminalProps.h"
#include "net/SelectFrontTest.h"

namespace terminaltest {

struct CloudRecord {
    int32_t id;
    AgentMsg msg;
};

class CloudRecorder {
public:
    void put(CloudRecord record) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(std::move(record));
        m_changed.notify_all();
    }

    // Takes the first record that matches, waiting for it; fails the test
    // at the caller's line after the hang guard.
    CloudRecord take(const std::function<bool(const CloudRecord&)>& match, std::source_location where = std::source_location::current()) {
        std::unique_lock<std::mutex> lock(m_lock);
        CloudRecord found{0, AgentMsg()};
        bool ok = m_changed.wait_for(lock, kHangGuard, [&] {
            for (auto it = m_records.begin(); it != m_records.end(); ++it) {
                if (match(*it)) {
                    found = std::move(*it);
                    m_records.erase(it);
                    return true;
                }
            }
            return false;
        });
        if (!ok) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "no matching cloud record arrived";
        }
        return found;
    }

    std::vector<CloudRecord> all() {
        std::lock_guard<std::mutex> guard(m_lock);
        return {m_records.begin(), m_records.end()};
    }

    size_t count(const std::function<bool(const CloudRecord&)>& match) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const auto& r : m_records) n += match(r) ? 1 : 0;
        return n;
    }

    // Messages the cloud holds (not yet released), when holding is on.
    void hold(MessagePtr message) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held.push_back(std::move(message));
        m_changed.notify_all();
    }
    size_t held() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_held.size();
    }
    bool waitHeld(size_t n) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kHangGuard, [&] { return m_held.size() >= n; });
    }
    void releaseHeld() {
        std::deque<MessagePtr> released;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            released.swap(m_held);
        }
    }

    std::atomic<bool> holdResults{false};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<CloudRecord> m_records;
    std::deque<MessagePtr> m_held;
};

class FakeCloudAgent : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<CloudRecorder> cloud, DispatcherPtr service, bool makeSshService) {
        return Props([=]() -> Actor* { return new FakeCloudAgent(cloud, service, makeSshService); });
    }

    FakeCloudAgent(std::shared_ptr<CloudRecorder> cloud, DispatcherPtr service, bool makeSshService)
        : m_cloud(std::move(cloud)), m_service(std::move(service)), m_makeSshService(makeSshService) {}

    void preStart() override {
        if (m_makeSshService) actorOf(ActorProps::sshService(), "SshService", m_service);
    }

    void receive(std::shared_ptr<Message const> const& message) override {
        const AgentMsg& v1 = message->v1();
        if (v1.has_internal()) {
            if (v1.internal().has_agent() && v1.internal().agent().op() == AgentProtobuf::ADD_ENDPOINT) {
                m_sessions[v1.internal().agent().session()] = sender();
                watch(sender());
                m_cloud->put({v1.internal().agent().session(), v1});
                return;
            }
            Actor::receive(message);
            return;
        }
        if (!sender()) {
            // From the cloud.
            if (message->id == 0 && v1.gate().has_session_closed()) {
                auto it = m_sessions.find(v1.gate().session_closed());
                if (it != m_sessions.end()) tell(it->second, POISON_PILL, self());
                return;
            }
            auto it = m_sessions.find(message->id);
            if (it != m_sessions.end()) tell(it->second, message, self());
            return;
        }
        const bool anyone = v1.gate().has_log_message() || v1.gate().has_telnet_status();
        auto it = m_sessions.find(message->id);
        if (!anyone && (it == m_sessions.end() || it->second != sender())) return;
        m_cloud->put({message->id, v1});
        if (m_cloud->holdResults && v1.ssh().channel_message().msg().has_result()) m_cloud->hold(message);
    }

    void terminated() override {
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->second != sender()) continue;
            const int32_t id = it->first;
            m_sessions.erase(it);
            if (id > 0) {
                AgentMsg closed;
                closed.mutable_gate()->set_session_closed(id);
                m_cloud->put({0, closed});
            }
            return;
        }
    }

private:
    std::shared_ptr<CloudRecorder> m_cloud;
    DispatcherPtr m_service;
    bool m_makeSshService;
    std::map<int32_t, ActorRef> m_sessions;
};

// Matchers and builders.
inline std::function<bool(const CloudRecord&)> sshCase(int32_t id, SshMsg::MsgCase c) {
    return [id, c](const CloudRecord& r) { return r.id == id && r.msg.ssh().msg_case() == c; };
}
inline std::function<bool(const CloudRecord&)> channelCase(int32_t id, int32_t channel, SshMsg::MsgCase c) {
    return [id, channel, c](const CloudRecord& r) {
        return r.id == id && r.msg.ssh().has_channel_message() && r.msg.ssh().channel_message().id() == channel &&
               r.msg.ssh().channel_message().msg().msg_case() == c;
    };
}
inline std::function<bool(const CloudRecord&)> registered(int32_t id) {
    return [id](const CloudRecord& r) { return r.id == id && r.msg.internal().has_agent(); };
}
inline std::function<bool(const CloudRecord&)> sessionClosed(int32_t id) {
    return [id](const CloudRecord& r) { return r.msg.gate().has_session_closed() && r.msg.gate().session_closed() == id; };
}
inline std::function<bool(const CloudRecord&)> anyAnswer(int32_t id) {
    return [id](const CloudRecord& r) {
        const auto c = r.msg.ssh().msg_case();
        return r.id == id && (c == SshMsg::kSupported || c == SshMsg::kNotAuthorized || c == SshMsg::kNotSupported);
    };
}

inline InetAddr loopbackAddress(int port, const std::string& host = "127.0.0.1") {
    InetAddr address;
    unsigned a, b, c, d;
    std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    std::string bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
    address.set_addr(bytes);
    if (port >= 0) address.set_port(port);
    return address;
}

inline SshTarget makeTarget(InetAddr address) {
    SshTarget target;
    *target.mutable_address() = std::move(address);
    return target;
}

inline std::shared_ptr<Message> cloudSsh(int32_t id, const std::function<void(SshMsg&)>& fill) {
    auto message = newMessage(id);
    message->ctx.mutable_gate_session()->set_id(id);
    fill(*message->protocol.mutable_v1()->mutable_ssh());
    return message;
}

inline std::shared_ptr<Message> cloudChannel(int32_t id, int32_t channel, const std::function<void(SshMsg&)>& fill) {
    return cloudSsh(id, [&](SshMsg& ssh) {
        ssh.mutable_channel_message()->set_id(channel);
        fill(*ssh.mutable_channel_message()->mutable_msg());
    });
}

// The concatenated `result` text of one channel recorded so far (taken).
inline std::string takeResults(CloudRecorder& cloud, int32_t id, int32_t channel, size_t* pieces = nullptr,
                               size_t* largest = nullptr, std::source_location where = std::source_location::current()) {
    std::string text;
    for (;;) {
        const size_t n = cloud.count(channelCase(id, channel, SshMsg::kResult));
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) {
            CloudRecord r = cloud.take(channelCase(id, channel, SshMsg::kResult), where);
            const std::string& piece = r.msg.ssh().channel_message().msg().result();
            text += piece;
            if (pieces) ++*pieces;
            if (largest) *largest = std::max(*largest, piece.size());
        }
    }
    return text;
}

class TerminalTest : public SelectFrontTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        initNetworkTest();
        copyBuiltInDefaults();
        ActorProps::resetToPlaceholders();
        registerTerminalProps();
        SshHostKeys::forgetInMemory();
        setKey("SshService.known-hosts-file", "");
        setKey("install-dir", "");
        setKey("SshService.next-session-delay", "0");
    }

    void TearDown() override {
        if (m_agent) stopAndWait(m_agent);
        m_agent.reset();
        // The agent may have held a result after a test stopped holding (it
        // looked just before): a held result keeps its channel alive. With
        // the agent gone, no other is held.
        m_cloud->holdResults = false;
        m_cloud->releaseHeld();
        if (m_started) stopSystemWakingTheSelectActor();
        m_service.reset();
        Selecter::resetGlobal();
        ActorProps::resetToPlaceholders();
        ActorTest::TearDown();
    }

    // Starts the system and the test cloud's agent with its SSH service.
    void startCloud(bool withSshService = true, std::source_location where = std::source_location::current()) {
        startWithSelectFront();
        m_service = makeDispatcher(16, "service");
        m_agent = spawn(FakeCloudAgent::props(m_cloud, m_service, withSshService), "MainAgent_test");
        if (withSshService) m_cloud->take(registered(-6), where);
    }

    void cloudSend(std::shared_ptr<Message> message) { m_agent->tell(ActorRef(), std::move(message)); }

    // gate create_session N to -6; waits for `connected`.
    void openSession(int32_t id, std::source_location where = std::source_location::current()) {
        auto message = newMessage(-6);
        message->protocol.mutable_v1()->mutable_gate()->set_create_session(id);
        cloudSend(message);
        m_cloud->take(sshCase(id, SshMsg::kConnected), where);
    }

    // create_session with `targets`; returns the one answer.
    CloudRecord login(int32_t id, const std::vector<SshTarget>& targets, bool suppressKeepalive = false,
                      std::source_location where = std::source_location::current()) {
        sendLogin(id, targets, suppressKeepalive);
        return m_cloud->take(anyAnswer(id), where);
    }

    // create_session with `targets`; the answer is the caller's to take.
    void sendLogin(int32_t id, const std::vector<SshTarget>& targets, bool suppressKeepalive = false) {
        cloudSend(cloudSsh(id, [&](SshMsg& ssh) {
            SshTargetList* list = ssh.mutable_create_session();
            list->set_backoff(0);
            list->set_suppress_keepalive(suppressKeepalive);
            for (const auto& t : targets) *list->add_targets() = t;
        }));
    }

    // Reads channel output until it holds `marker`; the text read.
    std::string readUntil(int32_t id, int32_t channel, const std::string& marker, size_t* pieces = nullptr,
                          size_t* largest = nullptr, std::source_location where = std::source_location::current()) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            CloudRecord first = m_cloud->take(channelCase(id, channel, SshMsg::kResult), where);
            const std::string& piece = first.msg.ssh().channel_message().msg().result();
            if (pieces) ++*pieces;
            if (largest) *largest = std::max(*largest, piece.size());
            text += piece;
            text += takeResults(*m_cloud, id, channel, pieces, largest, where);
        }
        if (text.find(marker) == std::string::npos) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "no " << marker << " in " << text;
        }
        return text;
    }

    std::shared_ptr<CloudRecorder> m_cloud = std::make_shared<CloudRecorder>();
    DispatcherPtr m_service;
    ActorRef m_agent;
};

}  // namespace terminaltest
