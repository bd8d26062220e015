#pragma once
// Shared pieces of the actor runtime tests: an event recorder that test
// actors write to and tests wait on, a logger that keeps every line, and a
// fixture that gives each test a fresh configuration layer and actor system.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogger.h"
#include "HangGuard.h"
#include "agentlib/actor/Actor.h"
#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/SystemMessage.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/StorageVolatile.h"

// Polls a condition that another thread makes true without telling anyone
// (a count, a queue's length); false when it did not come true in time.
// A condition that is costly to ask (another program run) is asked less often.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangGuard,
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

class Probe {
public:
    void record(const std::string& event) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
        m_changed.notify_all();
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

    size_t count(const std::string& event) {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event));
    }

    // Waits until `event` was recorded at least `times` times.
    bool waitFor(const std::string& event, size_t times = 1) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kHangGuard, [&] {
            return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event)) >= times;
        });
    }

    // Index of the first recording of `event`, or -1.
    int indexOf(const std::string& event) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = std::find(m_events.begin(), m_events.end(), event);
        return it == m_events.end() ? -1 : static_cast<int>(it - m_events.begin());
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// A root that does nothing itself; tests attach children to it.
class QuietRoot : public Actor {};

// A test actor assembled from functions, so each test states only what it needs.
class ScriptedActor : public Actor {
public:
    using Actor::receive;
    std::function<void()> onStart;
    std::function<void()> onStop;
    std::function<void(const MessagePtr&)> onMessage;
    std::function<void()> onTerminated;
    std::function<void()> onTimeout;
    std::function<void()> onAbortHook;

    void preStart() override {
        if (onStart) onStart();
    }
    void postStop() override {
        if (onStop) onStop();
    }
    void receive(std::shared_ptr<Message const> const& message) override {
        if (onMessage) {
            onMessage(message);
        } else {
            Actor::receive(message);
        }
    }
    void terminated() override {
        if (onTerminated) {
            onTerminated();
        } else {
            Actor::terminated();
        }
    }
    void receiveTimeout() override {
        if (onTimeout) onTimeout();
    }
    void onAbort() override {
        if (onAbortHook) onAbortHook();
    }
};

inline Props scripted(std::function<void(ScriptedActor&)> setUp) {
    return Props([setUp] {
        auto* actor = new ScriptedActor();
        setUp(*actor);
        return static_cast<Actor*>(actor);
    });
}

// A message with a test payload carrying `value`.
inline std::shared_ptr<Message> testMessage(int value) {
    auto message = newMessage(Message::kInternalId);
    auto* test = message->protocol.mutable_v1()->mutable_internal()->mutable_test();
    test->set_op(TestProtobuf_Op_TEST_VALUE);
    test->set_value(value);
    return message;
}

inline int testValue(const MessagePtr& message) {
    return message->v1().internal().test().value();
}

// Each test gets its own configuration layer, a capturing main logger and
// (when asked) a running actor system that is stopped and awaited at the end.
class ActorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_storage = std::make_shared<StorageVolatile>();
        Config::global().reset();
        Config::global().addStorage(m_storage);
        m_logger = std::make_shared<CapturingLogger>();
        setMainLogger(m_logger);
        m_savedLevel = logLevel();
        m_baselineMessages = Message::liveCount();
        m_baselineCells = ActorCell::cellCount();
    }

    void TearDown() override {
        if (m_started) stopSystem();
        // Cells die on whichever thread lets go last; let the next test start
        // from a settled count.
        EXPECT_TRUE(ActorCell::waitForCellCount(m_baselineCells, kHangGuard));
        setLogLevel(m_savedLevel);
        setMainLogger(nullptr);
    }

    // Through the configuration, as the running code writes it: under its lock,
    // and seen by the readers at once.
    void setKey(const std::string& key, const std::string& value) { Config::global().set(key, value); }

    void startSystem() {
        startActorSystem(Props::props<QuietRoot>());
        m_started = true;
    }

    void stopSystem() {
        m_started = false;
        shutdownActorSystem();
        awaitActorSystem();
    }

    // A child of the root, adopted through ATTACH_ACTOR.
    ActorRef spawn(const Props& props, const std::string& name) {
        return Actor::actorOf(props, rootActor(), name, defaultDispatcher());
    }

    // Stops `ref` and waits until it is dead.
    static void stopAndWait(const ActorRef& ref) {
        ref->tell(ActorRef(), Actor::POISON_PILL);
        ActorCell::awaitTermination(ref);
    }

    std::shared_ptr<StorageVolatile> m_storage;
    std::shared_ptr<CapturingLogger> m_logger;
    int m_savedLevel = 6;
    int32_t m_baselineMessages = 0;
    size_t m_baselineCells = 0;
    bool m_started = false;
};
