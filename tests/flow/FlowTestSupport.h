#pragma once
// The flow tests' harness: a running actor system under a manual clock (the
// timer, the flow wall clock and the token buckets' clock move together), the
// built-in configuration, and inbox actors that keep what they receive.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actor/InboxActor.h"
#include "actor/ManualClockTestSupport.h"
#include "agent/v1/flowdex.pb.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/core/TokenBucket.h"
#include "agentlib/flow/FlowClock.h"
#include "agentlib/net/BatchForwarder.h"

inline bool isAckMessage(const Message& m) { return &m == Message::Ack.get(); }
inline bool hasFlowdex(const Message& m, FlowdexMsg::MsgCase c) { return m.v1().flowdex().msg_case() == c; }
inline std::function<bool(const Message&)> flowdexCase(FlowdexMsg::MsgCase c) {
    return [c](const Message& m) { return hasFlowdex(m, c); };
}

namespace flowtest {
inline std::atomic<int64_t> g_wallUs{1'700'000'000'000'000};
inline std::atomic<int64_t> g_monoNs{5'000'000'000};
inline int64_t wallUs() { return g_wallUs.load(); }
inline int64_t monoNs() { return g_monoNs.load(); }
}  // namespace flowtest

class FlowTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        StorageMemFile defaults("agent_config");
        defaults.forEachKey([&](const std::string& key) { m_storage->set(key, defaults.getString(key)); });
        FlowClock::setForTesting(&flowtest::wallUs);
        BatchForwarder::setClockForTesting(&flowtest::wallUs);
        TokenBucket::setClockForTesting(&flowtest::monoNs);
    }

    void TearDown() override {
        // Stopped first, so that nothing lands in an inbox after it is
        // cleared: a held sender would keep its cell past the end.
        for (auto& actor : m_inboxActors) stopAndWait(actor);
        m_inboxActors.clear();
        for (auto& inbox : m_inboxes) inbox->clear();
        ManualClockActorTest::TearDown();
        FlowClock::setForTesting(nullptr);
        BatchForwarder::setClockForTesting(nullptr);
        TokenBucket::setClockForTesting(nullptr);
    }

    void start() {
        startSystemWithManualClock();
        startSentinel();
    }

    // Moves every clock by `ms` and runs what fell due.
    void advanceAll(int64_t ms) {
        flowtest::g_wallUs += ms * 1000;
        flowtest::g_monoNs += ms * 1'000'000;
        advance(ms);
    }

    ActorRef inboxActor(const std::string& name, std::shared_ptr<Inbox> inbox) {
        ActorRef ref = spawn(inboxProps(inbox), name);
        m_inboxActors.push_back(ref);
        m_inboxes.push_back(inbox);
        return ref;
    }

    std::vector<ActorRef> m_inboxActors;
    std::vector<std::shared_ptr<Inbox>> m_inboxes;
};
