#include "actor/ActorTestSupport.h"
#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"

#include "agentlib/actor/ActorCell.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/runtime_services/AgentDebug.h"
#include "agentlib/net/Selecter.h"
#include "platform/FirewallBackend.h"
#include "platform/RegistryKey.h"
#include "service/AgentRegistry.h"
#include "service/ConfigStack.h"
#include "service/CrashDumps.h"
#include "service/Root.h"
#include "service/ServiceHostProps.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

namespace fs = std::filesystem;

// A firewall that holds its caller until released.
class GatedFirewall : public FirewallBackend {
public:
    int open() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
        return 0;
    }
    int add(const FirewallRule& rule) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules.push_back(rule);
        return 0;
    }
    int remove(const std::string&) override { return 0; }
    std::vector<FirewallRule> rules() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rules;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    std::vector<FirewallRule> m_rules;
};

class StderrLogger : public AbstractLogger {
public:
    void log(int, const std::string& text) override { std::cerr << text << std::endl; }
    void logRaw(int level, const std::string& text) override { log(level, text); }
};

class RootTest : public ActorTest {
protected:
    void SetUp() override {
        ActorTest::SetUp();
        m_logDir = m_folders.folder() + "/log";
        fs::create_directories(m_logDir);
        fs::create_directories(m_folders.folder() + "/install");
        setRegistryString("log-dir", m_logDir);
        setRegistryString("install-dir", m_folders.folder() + "/install");
        setRegistryString("tenant-url", "https://acme.example.com/");
        setRegistryString("tenant-secret", "tenant-s3cret");
        Config::global().reset();
        Config::global().addStorage(buildConfigStack());
        setFirewallBackend(m_firewall);

        auto probe = m_probe;
        ActorProps::globalSnmpWorker = [probe] {
            probe->record(std::string("workers") + (g_selecter.load() ? " after-selecter" : "") +
                          (debugActor() ? " after-debug" : ""));
            return Props::props<QuietRoot>();
        };
        ServiceHostProps::releaseManager = [probe](std::string const& target, std::string const& link, ActorRef) {
            probe->record("release " + target + " " + link);
            return Props::props<QuietRoot>();
        };
        auto manager = m_manager;
        ActorProps::agent = [probe, manager](GlobalWorkers const& workers, ActorProps::Domain info, std::string url,
                                    Storage*, Storage*, bool) {
            {
                // The manager makes the agent from its own handler.
                std::lock_guard<std::mutex> lock(manager->lock);
                manager->ref = Actor::self();
            }
            probe->record("agent " + info->domain() + " " + url + " " + config().getString("agent-domain-prefix") +
                          " " + config().getString("agent-base-url") + (workers.snmpWorker ? " with-workers" : ""));
            return Props::props<QuietRoot>();
        };
    }

    void TearDown() override {
        m_firewall->release();
        // The root watches the select actor: stopping it first would end the
        // process like any failing core actor.
        if (m_started) stopSystem();
        {
            std::lock_guard<std::mutex> lock(m_manager->lock);
            m_manager->ref.reset();
        }
        Selecter::resetGlobal();
        ActorTest::TearDown();
        setFirewallBackend(nullptr);
        ActorProps::resetToPlaceholders();
        ServiceHostProps::resetToPlaceholders();
        Config::global().reset();
    }

    void startRoot() {
        startActorSystem(Root::props());
        m_started = true;
    }

    ServiceTestFolders m_folders;
    TestRegistryRoot m_registry;
    std::string m_logDir;
    std::shared_ptr<GatedFirewall> m_firewall = std::make_shared<GatedFirewall>();
    std::shared_ptr<Probe> m_probe = std::make_shared<Probe>();
    struct ManagerRef {
        std::mutex lock;
        ActorRef ref;
    };
    std::shared_ptr<ManagerRef> m_manager = std::make_shared<ManagerRef>();
};

TEST_F(RootTest, StartBuildsTheProcessInOrderAndTellsTheTenantDomain) {
    m_firewall->release();
    setRegistryString("agent-message", "old text");
    startRoot();
    ASSERT_TRUE(m_probe->waitFor(
        "agent acme https://acme.example.com/ acme https://acme.example.com/ with-workers"));
    EXPECT_EQ(m_probe->events(), (std::vector<std::string>{
                                     "workers after-selecter after-debug",
                                     "release KestoService KestoAgentService",
                                     "agent acme https://acme.example.com/ acme https://acme.example.com/ with-workers",
                                 }));
    EXPECT_TRUE(m_logger->waitForLine("Agent system started"));
    EXPECT_EQ(getRegistryString("agent-message"), "");
    EXPECT_EQ(getRegistryString("agent-domain-prefix"), "acme");
    // The firewall worker made the agent's rules and ended quietly.
    EXPECT_TRUE(waitFor([&] { return m_firewall->rules().size() == 3; }));
    EXPECT_EQ(m_firewall->rules()[0].applicationName, m_folders.folder() + "/install/KestoAgentService");
    EXPECT_EQ(m_logger->countContaining("Process exit"), 0u);
    stopSystem();
    EXPECT_EQ(m_logger->countContaining("Agent system terminating normally."), 1u);
}

TEST_F(RootTest, VersionChangeEnablesDumpsAndSweepsOldOnes) {
    m_firewall->release();
    for (const char* name : {"KestoService.1234.dmp", "Shell.log", "Shell.log.2", "KestoAgent.log"}) {
        std::ofstream(m_logDir + "/" + name) << "x";
    }
    startRoot();
    ASSERT_TRUE(m_probe->waitFor("release KestoService KestoAgentService"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_logDir)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"KestoAgent.log"});
    EXPECT_EQ(getRegistryString("kesto-version"), config().getString("build-version"));
    EXPECT_TRUE(RegistryKey(werLocalDumpsKey("KestoService"), true).exists("DumpCount"));
    stopSystem();

    // The same build again: nothing is swept.
    std::ofstream(m_logDir + "/KestoService.99.dmp") << "x";
    Selecter::resetGlobal();
    startRoot();
    ASSERT_TRUE(m_probe->waitFor("release KestoService KestoAgentService", 2));
    EXPECT_TRUE(fs::exists(m_logDir + "/KestoService.99.dmp"));
}

TEST_F(RootTest, SlowFirewallWorkerGivesOneLineAndNothingElse) {
    setRegistryDword("WindowsService.firewall-check-ms", 1);
    Config::global().reset();
    Config::global().addStorage(buildConfigStack());
    startRoot();
    ASSERT_TRUE(m_logger->waitForLine("Firewall worker still active after 1 ms"));
    m_firewall->release();
    EXPECT_TRUE(waitFor([&] { return m_firewall->rules().size() == 3; }));
    stopSystem();
    EXPECT_EQ(m_logger->countContaining("Firewall worker still active"), 1u);
    EXPECT_EQ(m_logger->countContaining("Process exit"), 0u);
}

TEST_F(RootTest, FailedAgentManagerEndsTheProcessWithStatusOne) {
    m_firewall->release();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setMainLogger(std::make_shared<StderrLogger>());
            startRoot();
            if (!m_probe->waitFor("agent acme https://acme.example.com/ acme https://acme.example.com/ with-workers")) {
                std::_Exit(7);
            }
            ActorRef manager;
            {
                std::lock_guard<std::mutex> lock(m_manager->lock);
                manager = m_manager->ref;
            }
            stopAndWait(manager);
            std::this_thread::sleep_for(kHangGuard);  // the exit comes from the root
            std::_Exit(8);
        },
        ::testing::ExitedWithCode(1),
        "Process exit \\[Agent system terminating due to failure of actor WinAgentManager\\([0-9]+\\)\\] 1");
}

TEST_F(RootTest, StartWithoutTenantEndsTheProcess) {
    m_firewall->release();
    registryStore()->deleteValue(kAgentRegistryKey, "tenant-url");
    Config::global().reset();
    Config::global().addStorage(buildConfigStack());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setMainLogger(std::make_shared<StderrLogger>());
            startRoot();
            std::this_thread::sleep_for(kHangGuard);
            std::_Exit(8);
        },
        ::testing::ExitedWithCode(1), "Process exit \\[Agent system failed to start: .*tenant-url.*\\] 1");
}

}  // namespace
