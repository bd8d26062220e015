#include "actor/ActorTestSupport.h"
#include "agentlib/actor/ActorSystem.h"
#include "agentlib/actor/SystemTimer.h"
#include "agentlib/cloud/AgentManager.h"
#include "agentlib/cloud/TenantUrl.h"
#include "agentlib/runtime_services/ActorProps.h"

#include <map>

namespace {

const std::string kTenantUrl = "https://acme.example.com/base";

// Per-domain storages handed out by the manager's context.
class FakeContext : public AgentManagerContext {
public:
    explicit FakeContext(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) {}
    ~FakeContext() override { m_probe->record("context deleted"); }
    Storage* statusStorage(std::string const& domain) override { return &m_status[domain]; }
    Storage* agentIdStorage(std::string const& domain) override { return &m_agentIds[domain]; }

private:
    std::shared_ptr<Probe> m_probe;
    std::map<std::string, StorageVolatile> m_status;
    std::map<std::string, StorageVolatile> m_agentIds;
};

// The live children the fake hooks made, by name.
struct Children {
    std::mutex lock;
    std::map<std::string, ActorRef> live;
    ActorRef get(std::string const& name) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = live.find(name);
        return found == live.end() ? ActorRef() : found->second;
    }
};

// A stand-in child that records its start and stop.
Props fakeChild(std::shared_ptr<Probe> probe, std::shared_ptr<Children> children, std::string event) {
    return scripted([probe, children, event](ScriptedActor& actor) {
        actor.onStart = [probe, children, event] {
            {
                std::lock_guard<std::mutex> guard(children->lock);
                children->live[Actor::self()->name()] = Actor::self();
            }
            probe->record("start " + Actor::self()->name() + " " + event);
        };
        actor.onStop = [probe] { probe->record("stop " + Actor::self()->name()); };
    });
}

class AgentManagerTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        setLogLevel(7);
        auto probe = m_probe;
        auto children = m_children;
        ActorProps::agent = [probe, children](GlobalWorkers const&, ActorProps::Domain info, std::string const& url,
                                              Storage* status, Storage* agentId, bool throwOnExit) {
            std::string event = url + (status && agentId && status != agentId ? " storages" : " no-storages") +
                                (throwOnExit ? " throw" : "") + " secret=" + info->secret();
            return fakeChild(probe, children, event);
        };
        ActorProps::agentController = [probe, children](GlobalWorkers const&, ActorProps::Domain info,
                                                        Storage* agentId) {
            return fakeChild(probe, children, info->domain() + (agentId ? " storage" : ""));
        };
        startSystem();
        m_manager = spawn(AgentManager::props(new FakeContext(m_probe), kTenantUrl, GlobalWorkers()),
                          "WinAgentManager");
    }
    void TearDown() override {
        if (m_started) stopSystem();
        m_manager.reset();
        {
            std::lock_guard<std::mutex> guard(m_children->lock);
            m_children->live.clear();
        }
        ActorTest::TearDown();
        ActorProps::resetToPlaceholders();
    }

    void send(int op, std::string const& domain, std::string const& parent = "") {
        m_manager->tell(ActorRef(), parent.empty() ? makeRootDomainInfoMessage(op, domain, "s3cr3t-value")
                                                   : makeDomainInfoMessage(op, domain, "child-secret", parent, "uuid"));
    }
    // Waits until the manager handled everything sent before.
    void settle() {
        send(DomainInfo::REMOVE_DOMAIN, "settle" + std::to_string(++m_settles));
        ASSERT_TRUE(m_logger->waitForLine("AgentManager.REMOVE_DOMAIN 2(settle" + std::to_string(m_settles)));
    }

    std::shared_ptr<Probe> m_probe = std::make_shared<Probe>();
    std::shared_ptr<Children> m_children = std::make_shared<Children>();
    ActorRef m_manager;
    int m_settles = 0;
};

TEST_F(AgentManagerTest, RootDomainGetsItsAgentAndControllerWithTheTenantUrl) {
    send(DomainInfo::ADD_DOMAIN, "acme");
    ASSERT_TRUE(m_probe->waitFor("start MainAgent_acme " + kTenantUrl + " storages secret=s3cr3t-value"));
    ASSERT_TRUE(m_probe->waitFor("start AgentController_acme acme storage"));
    EXPECT_EQ(m_logger->countContaining("Adding the agent actor for domain acme"), 1u);
    EXPECT_EQ(m_logger->countContaining("Adding the agent control actor for domain acme"), 1u);
    // The secret never reaches the log.
    EXPECT_EQ(m_logger->countContaining("s3cr3t-value"), 0u);
    EXPECT_EQ(m_logger->countContaining("AgentManager.ADD_DOMAIN 1(acme,<redacted>,)"), 1u);
}

TEST_F(AgentManagerTest, SecondAddReplacesTheAgentAndKeepsTheController) {
    send(DomainInfo::ADD_DOMAIN, "acme");
    ASSERT_TRUE(m_probe->waitFor("start AgentController_acme acme storage"));
    send(DomainInfo::ADD_DOMAIN, "acme");
    ASSERT_TRUE(m_probe->waitFor("stop MainAgent_acme"));
    ASSERT_TRUE(m_probe->waitFor("start MainAgent_acme " + kTenantUrl + " storages secret=s3cr3t-value", 2));
    settle();
    EXPECT_EQ(m_logger->countContaining("Removing the actor(MainAgent_acme) for domain acme"), 1u);
    EXPECT_EQ(m_logger->countContaining("Skip adding control actor for acme"), 1u);
    EXPECT_EQ(m_probe->count("start AgentController_acme acme storage"), 1u);
    EXPECT_EQ(m_probe->count("stop AgentController_acme"), 0u);
}

TEST_F(AgentManagerTest, RemovingAnUnknownDomainChangesNothing) {
    send(DomainInfo::ADD_DOMAIN, "acme");
    ASSERT_TRUE(m_probe->waitFor("start AgentController_acme acme storage"));
    send(DomainInfo::REMOVE_DOMAIN, "other");
    settle();
    EXPECT_EQ(m_logger->countContaining("Removing the actor("), 0u);
    send(DomainInfo::REMOVE_DOMAIN, "acme");
    ASSERT_TRUE(m_probe->waitFor("stop MainAgent_acme"));
    ASSERT_TRUE(m_probe->waitFor("stop AgentController_acme"));
}

TEST_F(AgentManagerTest, ShutdownChildrenEndsOnlyTheChildAgents) {
    send(DomainInfo::ADD_DOMAIN, "acme");
    send(DomainInfo::ADD_DOMAIN, "kid1", "acme");
    send(DomainInfo::ADD_DOMAIN, "kid2", "acme");
    ASSERT_TRUE(m_probe->waitFor("start AgentController_kid2 kid2 storage"));
    // A child's agent gets the tenant URL with its own label.
    EXPECT_EQ(m_probe->count("start MainAgent_kid1 https://kid1.example.com/base storages secret=child-secret"), 1u);

    send(DomainInfo::SHUTDOWN_CHILDREN, "nobody");
    settle();
    EXPECT_EQ(m_logger->countContaining("were shutdown"), 0u);

    send(DomainInfo::SHUTDOWN_CHILDREN, "acme");
    ASSERT_TRUE(m_probe->waitFor("stop MainAgent_kid1"));
    ASSERT_TRUE(m_probe->waitFor("stop MainAgent_kid2"));
    settle();
    EXPECT_EQ(m_logger->countContaining("Child actors for domain acme were shutdown"), 1u);
    EXPECT_EQ(m_probe->count("stop MainAgent_acme"), 0u);
    EXPECT_EQ(m_probe->count("stop AgentController_kid1"), 0u);
    EXPECT_EQ(m_probe->count("stop AgentController_kid2"), 0u);
}

TEST_F(AgentManagerTest, DeadParentAgentTakesItsChildrenAndIsMadeAgain) {
    send(DomainInfo::ADD_DOMAIN, "acme");
    send(DomainInfo::ADD_DOMAIN, "kid1", "acme");
    ASSERT_TRUE(m_probe->waitFor("start AgentController_kid1 kid1 storage"));
    stopAndWait(m_children->get("MainAgent_acme"));
    ASSERT_TRUE(m_probe->waitFor("start MainAgent_acme " + kTenantUrl + " storages secret=s3cr3t-value", 2));
    ASSERT_TRUE(m_probe->waitFor("stop MainAgent_kid1"));
    settle();
    EXPECT_EQ(m_probe->count("start MainAgent_kid1 https://kid1.example.com/base storages secret=child-secret"), 1u);
    EXPECT_EQ(m_probe->count("stop AgentController_acme"), 0u);
}

TEST_F(AgentManagerTest, DeadControllerIsMadeAgain) {
    send(DomainInfo::ADD_DOMAIN, "acme");
    ASSERT_TRUE(m_probe->waitFor("start AgentController_acme acme storage"));
    stopAndWait(m_children->get("AgentController_acme"));
    ASSERT_TRUE(m_probe->waitFor("start AgentController_acme acme storage", 2));
    EXPECT_EQ(m_probe->count("start MainAgent_acme " + kTenantUrl + " storages secret=s3cr3t-value"), 1u);
}

TEST_F(AgentManagerTest, SimulatorThatFailsLeavesTheDomainWithoutAgent) {
    setKey("com.kesto.agent.behavior", "simulated");
    ActorProps::simulatorInit = [](std::string const& domain) { return domain != "acme"; };
    send(DomainInfo::ADD_DOMAIN, "acme");
    send(DomainInfo::ADD_DOMAIN, "other");
    ASSERT_TRUE(m_probe->waitFor("start AgentController_other other storage"));
    settle();
    EXPECT_EQ(m_logger->countContaining("Failed to initialize simulator data for domain acme"), 1u);
    EXPECT_EQ(m_probe->count("start AgentController_acme acme storage"), 1u);
    EXPECT_EQ(m_probe->count("start MainAgent_acme " + kTenantUrl + " storages secret=s3cr3t-value"), 0u);
    EXPECT_EQ(m_logger->countContaining("Initializing simulator for other"), 1u);
}

TEST_F(AgentManagerTest, ContextIsDeletedWithTheManager) {
    stopAndWait(m_manager);
    EXPECT_TRUE(m_probe->waitFor("context deleted"));
}

TEST(AgentManagerProps, UnusedPropsDoNotLeakTheContext) {
    auto probe = std::make_shared<Probe>();
    { Props unused = AgentManager::props(new FakeContext(probe), kTenantUrl, GlobalWorkers()); }
    EXPECT_EQ(probe->count("context deleted"), 1u);
}

}  // namespace

namespace {

// Agents that end soon after they were made come back later and later, so
// one that cannot start never spins; the timer's clock moves by hand.
class AgentManagerRestartTest : public AgentManagerTest {
protected:
    void SetUp() override {
        m_clock = std::make_shared<ManualTimerClock>();
        setActorSystemTimerClock(m_clock);
        AgentManagerTest::SetUp();
        setKey("websocket-connection-time.minimum", "150");
        m_ticker = Actor::detachedActorOf(scripted([probe = m_ticks](ScriptedActor& actor) {
                                              actor.onMessage = [probe](const MessagePtr& m) {
                                                  probe->record("tick " + std::to_string(testValue(m)));
                                              };
                                          }),
                                          "Ticker", makeDispatcher(-1, "ticker"));
    }
    void TearDown() override {
        if (m_ticker) stopAndWait(m_ticker);
        m_ticker.reset();
        AgentManagerTest::TearDown();
        setActorSystemTimerClock(nullptr);
    }

    // Moves the clock, waits until the timer has sent everything now due and
    // the manager has handled it.
    void advance(int64_t ms) {
        m_clock->advanceMs(ms);
        const int number = ++m_tickCount;
        Actor::tellAfter(m_ticker, testMessage(number), 0, ActorRef());
        ASSERT_TRUE(m_ticks->waitFor("tick " + std::to_string(number)));
        settle();
    }
    size_t agentsMade() { return m_probe->count(kAcmeAgent); }
    void endAgent() {
        stopAndWait(m_children->get("MainAgent_acme"));
        settle();
    }

    const std::string kAcmeAgent = "start MainAgent_acme " + kTenantUrl + " storages secret=s3cr3t-value";
    std::shared_ptr<ManualTimerClock> m_clock;
    std::shared_ptr<Probe> m_ticks = std::make_shared<Probe>();
    ActorRef m_ticker;
    int m_tickCount = 0;
};

TEST_F(AgentManagerRestartTest, QuickEndsWaitLongerEachTimeAndARemovedDomainStaysAway) {
    send(DomainInfo::ADD_DOMAIN, "acme");
    ASSERT_TRUE(m_probe->waitFor(kAcmeAgent));
    endAgent();
    // The first end is made good at once.
    ASSERT_TRUE(m_probe->waitFor(kAcmeAgent, 2));
    for (const auto& [delayMs, made] : {std::pair<int64_t, size_t>{1000, 3}, {2000, 4}}) {
        endAgent();
        advance(delayMs - 1);
        EXPECT_EQ(agentsMade(), made - 1) << delayMs;
        advance(1);
        ASSERT_TRUE(m_probe->waitFor(kAcmeAgent, made)) << delayMs;
    }
    EXPECT_EQ(m_logger->countContaining("making it again in 1000ms"), 1u);
    EXPECT_EQ(m_logger->countContaining("making it again in 2000ms"), 1u);
    // Removed while it waits: it does not come back.
    endAgent();
    send(DomainInfo::REMOVE_DOMAIN, "acme");
    advance(60000);
    EXPECT_EQ(agentsMade(), 4u);
    // The controller was never touched by the agent's ends.
    EXPECT_EQ(m_probe->count("start AgentController_acme acme storage"), 1u);
}

}  // namespace
