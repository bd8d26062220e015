// The watchdog root keeps its two children alive.

#include "actor/ManualClockTestSupport.h"
#include "service/ServiceHostProps.h"
#include "service/WDRoot.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

// The children the hooks made, in order, with the first-poll delay of each
// SkyHook.
struct Made {
    std::mutex lock;
    std::vector<std::pair<std::string, ActorRef>> children;
    std::vector<int32_t> delays;

    void add(const std::string& kind, const ActorRef& ref) {
        std::lock_guard<std::mutex> guard(lock);
        children.emplace_back(kind, ref);
    }
    ActorRef last(const std::string& kind) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (it->first == kind) return it->second;
        }
        return ActorRef();
    }
    size_t count(const std::string& kind) {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<size_t>(std::count_if(children.begin(), children.end(),
                                                 [&](const auto& child) { return child.first == kind; }));
    }
};

class WDRootTest : public ManualClockActorTest {
protected:
    void SetUp() override {
        ManualClockActorTest::SetUp();
        setKey("watchdog-message", "an old error");
        setKey("WindowsService.sky-hook-poll-interval", "1234");
        setLogLevel(6);
        auto made = m_made;
        ServiceHostProps::agentMachinePing = [made] {
            return scripted([made](ScriptedActor& a) { a.onStart = [made] { made->add("ping", Actor::self()); }; });
        };
        ServiceHostProps::skyHook = [made](int32_t delay) {
            {
                std::lock_guard<std::mutex> guard(made->lock);
                made->delays.push_back(delay);
            }
            return scripted([made](ScriptedActor& a) { a.onStart = [made] { made->add("hook", Actor::self()); }; });
        };
    }
    void TearDown() override {
        if (m_sentinel) stopAndWait(m_sentinel);
        m_sentinel.reset();
        stopSystem();
        ServiceHostProps::resetToPlaceholders();
        m_made->children.clear();
        ManualClockActorTest::TearDown();
    }
    void startRoot() {
        m_clock = std::make_shared<ManualTimerClock>();
        setActorSystemTimerClock(m_clock);
        startActorSystem(WDRoot::props());
        m_started = true;
        startSentinel();
    }

    std::shared_ptr<Made> m_made = std::make_shared<Made>();
};

TEST_F(WDRootTest, StartClearsTheMessageAndPollsAtOnce) {
    startRoot();
    ASSERT_TRUE(eventually([&] { return m_made->count("ping") == 1 && m_made->count("hook") == 1; }));
    EXPECT_EQ(Config::global().getString("watchdog-message"), "");
    EXPECT_EQ(m_logger->countContaining("6 Watchdog system started"), 1u);
    std::lock_guard<std::mutex> guard(m_made->lock);
    EXPECT_EQ(m_made->delays, std::vector<int32_t>{0});
}

TEST_F(WDRootTest, EndedChildrenAreMadeAgain) {
    startRoot();
    ASSERT_TRUE(eventually([&] { return m_made->count("ping") == 1 && m_made->count("hook") == 1; }));

    stopAndWait(m_made->last("hook"));
    ASSERT_TRUE(eventually([&] { return m_made->count("hook") == 2; }));
    EXPECT_EQ(m_logger->countContaining("3 SkyHook actor failed; restarting"), 1u);
    {
        std::lock_guard<std::mutex> guard(m_made->lock);
        // One full poll interval before the new one's first poll.
        EXPECT_EQ(m_made->delays, (std::vector<int32_t>{0, 1234}));
    }

    // A failed AgentMachinePing is made again after the shortest ping
    // interval, never at once: one that fails as it starts would otherwise
    // be made and fail again without pause.
    stopAndWait(m_made->last("ping"));
    ASSERT_TRUE(m_logger->waitForLine("3 AgentMachinePing actor failed; restarting"));
    advance(WDRoot::kMachinePingRemakeDelayMs - 1);
    EXPECT_EQ(m_made->count("ping"), 1u);
    advance(1);
    ASSERT_TRUE(eventually([&] { return m_made->count("ping") == 2; }));
    EXPECT_EQ(m_logger->countContaining("3 AgentMachinePing actor failed; restarting"), 1u);
    EXPECT_EQ(m_made->count("hook"), 2u);
}

}  // namespace
