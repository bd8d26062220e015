#include <map>
#include <regex>
#include <thread>

#include "actor/ActorTestSupport.h"
#include "agentlib/actor/ErrorActor.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/runtime_services/AgentDebug.h"
#include "agentlib/runtime_services/GlobalWorkers.h"

namespace {

// A root that starts like the agent's: the Debug actor first, then the
// process-wide workers; it records every watched actor that ends.
class MirrorRoot : public Actor {
public:
    MirrorRoot(std::shared_ptr<GlobalWorkers> workers, std::shared_ptr<Probe> probe)
        : m_workers(std::move(workers)), m_probe(std::move(probe)) {}

    void preStart() override {
        m_debug = createDebugActor();
        try {
            m_workers->Initialize();
            m_probe->record("initialized");
        } catch (const std::exception& error) {
            m_probe->record(std::string("failed: ") + error.what());
        }
    }
    void terminated() override { m_probe->record("terminated " + sender()->name()); }

private:
    std::shared_ptr<GlobalWorkers> m_workers;
    std::shared_ptr<Probe> m_probe;
    ActorRef m_debug;
};

class GlobalWorkersTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        setKey("service-dispatch-threads", "200");
        setKey("ravlin-dispatch-threads", "8");
        setKey("flowdex-dispatch-threads", "8");
        setKey("HealthMonitor.enable", "1");
        setKey("debug", "0");
        setKey("debug.actor-table-log-path", "");
        setKey("debug.metrics-dump", "0");
        setKey("debug.validate-heap", "0");
    }

    void TearDown() override {
        m_workers.reset();
        ActorTest::TearDown();
        ActorProps::resetToPlaceholders();
    }

    // Starts the mirror root and waits until its preStart is over.
    std::string startRoot() {
        startActorSystem(Props([workers = m_workers, probe = m_probe]() -> Actor* {
            return new MirrorRoot(workers, probe);
        }));
        m_started = true;
        auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& event : m_probe->events()) {
                if (event == "initialized" || event.rfind("failed", 0) == 0) return event;
            }
            std::this_thread::yield();
        }
        return "hang";
    }

    std::shared_ptr<GlobalWorkers> m_workers = std::make_shared<GlobalWorkers>();
    std::shared_ptr<Probe> m_probe = std::make_shared<Probe>();
};

TEST_F(GlobalWorkersTest, TheRootMakesDebugThenTheWorkersInOrder) {
    ASSERT_EQ(startRoot(), "initialized");
    GlobalWorkers& w = *m_workers;
    ASSERT_TRUE(debugActor());
    const std::vector<std::pair<ActorRef, std::string>> inOrder = {
        {debugActor(), "Debug"},
        {w.snmpWorker, "GlobalSnmpWorker"},
        {w.icmpWorker, "IcmpWorker"},
        {w.telnetService, "TelnetService"},
        {w.ftpServer, "FtpServer"},
        {w.subnetMap, "SubnetMap"},
        {w.udpManager, "UdpManager"},
        {w.healthMonitor, "HealthMonitor"},
        {w.ravlinForwarderOld, "RavlinForwarder_old"},
        {w.ravlinForwarderNew, "RavlinForwarder_new"},
        {w.flowdexForwarderOld, "FlowdexForwarder_old"},
        {w.flowdexForwarderNew, "FlowdexForwarder_new"},
    };
    int32_t previousId = -1;
    for (const auto& [ref, name] : inOrder) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->name(), name);
        EXPECT_GT(ref->id(), previousId);
        previousId = ref->id();
        EXPECT_EQ(ref->parent(), rootActor());
    }
    EXPECT_FALSE(w.platformActor);
    EXPECT_FALSE(w.spare);

    ASSERT_TRUE(w.serviceDispatcher && w.ravlinDispatcher && w.flowdexDispatcher);
    EXPECT_EQ(w.serviceDispatcher->name(), "service");
    EXPECT_EQ(w.ravlinDispatcher->name(), "ravlin");
    EXPECT_EQ(w.flowdexDispatcher->name(), "flowdex");
    EXPECT_EQ(w.serviceDispatcher->stats().maximum <= 200, true);
    EXPECT_EQ(w.ravlinForwarderOld->dispatcher(), w.ravlinDispatcher);
    EXPECT_EQ(w.ravlinForwarderNew->dispatcher(), w.ravlinDispatcher);
    EXPECT_EQ(w.flowdexForwarderOld->dispatcher(), w.flowdexDispatcher);
    EXPECT_EQ(w.flowdexForwarderNew->dispatcher(), w.flowdexDispatcher);
    EXPECT_EQ(w.snmpWorker->dispatcher(), defaultDispatcher());
    EXPECT_EQ(w.healthMonitor->dispatcher(), defaultDispatcher());
}

TEST_F(GlobalWorkersTest, WithoutHealthMonitorThereIsNoHealthMonitorActor) {
    setKey("HealthMonitor.enable", "0");
    ASSERT_EQ(startRoot(), "initialized");
    EXPECT_FALSE(m_workers->healthMonitor);
    CapturingLogger table;
    ActorCell::dumpActorTable(6, true, table);
    EXPECT_EQ(table.countContaining("HealthMonitor"), 0u);
    // One row is the UdpManager's own; others may name it as the parent or
    // the sender of what an actor is handling at that moment.
    const std::regex ownRow(R"(^\d+\s+UdpManager\()");
    size_t ownRows = 0;
    for (const std::string& line : table.lines()) ownRows += std::regex_search(line, ownRow) ? 1 : 0;
    EXPECT_EQ(ownRows, 1u);
    EXPECT_TRUE(m_workers->udpManager && m_workers->flowdexForwarderNew);
}

// A worker whose hook nobody registered is a wiring gap: its placeholder
// says so once, naming the hook, and then only logs what it gets.
TEST_F(GlobalWorkersTest, AnUnregisteredWorkerIsAPlaceholderThatNamesItsHook) {
    ASSERT_EQ(startRoot(), "initialized");
    ASSERT_TRUE(m_logger->waitForLine(
        "No actor registered for the factory hook ActorProps::subnetMap; a placeholder stands in"));
    m_workers->subnetMap->tell(ActorRef(), testMessage(5));
    ASSERT_TRUE(m_logger->waitForLine("error actor received message"));
    EXPECT_NE(m_workers->subnetMap->state(), ActorCell::DEAD);
    EXPECT_EQ(m_logger->countContaining("factory hook ActorProps::subnetMap"), 1u);
}

TEST_F(GlobalWorkersTest, RegisteredHooksAreUsedWithTheirArguments) {
    auto calls = std::make_shared<Probe>();
    ActorProps::subnetMap = [calls] {
        calls->record("subnetMap");
        return Props::props<ErrorActor>();
    };
    ActorProps::udpManager = [calls](ActorRef subnetMap) {
        calls->record("udpManager with " + (subnetMap ? subnetMap->name() : std::string("nothing")));
        return Props::props<ErrorActor>();
    };
    ActorProps::ravlinForwarder = [calls](bool newCluster) {
        calls->record(std::string("ravlinForwarder ") + (newCluster ? "new" : "old"));
        return Props::props<ErrorActor>();
    };
    ActorProps::flowdexForwarder = [calls](bool newCluster) {
        calls->record(std::string("flowdexForwarder ") + (newCluster ? "new" : "old"));
        return Props::props<ErrorActor>();
    };
    ASSERT_EQ(startRoot(), "initialized");
    EXPECT_EQ(calls->events(), (std::vector<std::string>{"subnetMap", "udpManager with SubnetMap", "ravlinForwarder old",
                                                         "ravlinForwarder new", "flowdexForwarder old",
                                                         "flowdexForwarder new"}));
}

TEST_F(GlobalWorkersTest, TheRootWatchesEveryWorker) {
    ASSERT_EQ(startRoot(), "initialized");
    stopAndWait(m_workers->ftpServer);
    EXPECT_TRUE(m_probe->waitFor("terminated FtpServer"));
}

TEST_F(GlobalWorkersTest, AThreadCapThatIsNoNumberFailsTheStart) {
    m_storage->set("ravlin-dispatch-threads", "eight");
    std::string outcome = startRoot();
    EXPECT_EQ(outcome.rfind("failed: StorageException: ", 0), 0u) << outcome;
}

TEST(ActorPropsTest, SimulatorInitRefusesEveryDomainAndSaysSo) {
    auto logger = std::make_shared<CapturingLogger>();
    setMainLogger(logger);
    EXPECT_FALSE(ActorProps::simulatorInit("acme.example"));
    EXPECT_EQ(logger->countContaining("3 Simulator not initialized for: acme.example"), 1u);
    setMainLogger(nullptr);
}

// Only the simulator's hooks, whose actors are outside this system, stay
// quiet placeholders; every other one names its hook when it is created.
TEST(ActorPropsTest, PlaceholdersNameTheirHookUnlessTheRealActorIsOutsideTheSystem) {
    const std::vector<Props> outside = {
        ActorProps::tcpDataManager(),  ActorProps::webSocketDataManager(), ActorProps::udpDataManager(),
        ActorProps::snmpDataManager(), ActorProps::httpDataManager(),      ActorProps::nmapDataManager(),
        ActorProps::domainSnmpWorker(),
    };
    for (const Props& props : outside) {
        std::unique_ptr<Actor> actor(props());
        EXPECT_NE(dynamic_cast<ErrorActor*>(actor.get()), nullptr);
        EXPECT_EQ(dynamic_cast<PlaceholderActor*>(actor.get()), nullptr);
    }
    const std::vector<Props> wired = {
        ActorProps::httpV2Worker(),       ActorProps::snmpSession(nullptr, nullptr, 3),
        ActorProps::ftpService(nullptr, "root"), ActorProps::agentIdActor("a", "b"),
        ActorProps::healthMonitor(),      ActorProps::flowdexForwarder(true),
    };
    for (const Props& props : wired) {
        std::unique_ptr<Actor> actor(props());
        EXPECT_NE(dynamic_cast<PlaceholderActor*>(actor.get()), nullptr);
    }
}

}  // namespace
