#include "platform/ServiceTestFolders.h"
#include "platform/TestRegistryRoot.h"
#include "service/ChildProcess.h"

#include "platform/RegistryStore.h"
#include "platform/ServiceManager.h"
#include "agentlib/core/Fatal.h"
#include "service/AgentRegistry.h"
#include "service/CrashDumps.h"
#include "service/Installer.h"
#include "service/ServiceDescriptor.h"
#include "service/ServiceInstall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace {

// A service manager in memory: services start pending for a few queries.
class FakeManager : public ServiceManager {
public:
    int create(const ServiceRecord& record) override {
        if (records.count(record.name)) return EEXIST;
        records[record.name] = record;
        states[record.name] = kServiceStopped;
        marked.erase(record.name);
        return 0;
    }
    int remove(const std::string& name) override {
        if (beforeRemove) beforeRemove(name);
        marked.erase(name);
        return records.erase(name) ? 0 : ENOENT;
    }
    int markForDeletion(const std::string& name) override {
        if (!records.count(name)) return ENOENT;
        marked.insert(name);
        return 0;
    }
    std::optional<ServiceRecord> record(const std::string& name) override {
        const auto found = records.find(name);
        if (found == records.end()) return std::nullopt;
        return found->second;
    }
    int query(const std::string& name, ServiceStatus& status) override {
        if (!records.count(name)) return ENOENT;
        if (pendingQueries > 0 && states[name] == kServiceStartPending && --pendingQueries == 0) {
            states[name] = kServiceRunning;
        }
        status.state = states[name];
        status.pid = status.state == kServiceStopped ? 0 : 4242;
        return 0;
    }
    int start(const std::string& name) override {
        if (!records.count(name)) return ENOENT;
        if (marked.count(name)) return EIDRM;
        // Another start of it came first.
        if (startError == EALREADY) states[name] = kServiceRunning;
        if (startError != 0) return startError;
        states[name] = pendingQueries > 0 ? kServiceStartPending : kServiceRunning;
        return 0;
    }
    int stop(const std::string& name) override {
        if (states[name] != kServiceRunning) return ESRCH;
        // As the process back-end once the file at the binary path is no
        // longer the running one.
        if (stopRefused) return EPERM;
        states[name] = stopSticks ? kServiceStopPending : kServiceStopped;
        if (afterStop) afterStop(name);
        return 0;
    }
    std::string kind() const override { return "fake"; }

    std::map<std::string, ServiceRecord> records;
    std::map<std::string, uint32_t> states;
    std::set<std::string> marked;
    int pendingQueries = 0;
    int startError = 0;
    bool stopSticks = false;
    bool stopRefused = false;
    // What happens just before a record goes (another process's doing).
    std::function<void(const std::string&)> beforeRemove;
    // What the stopped service does last (its final sibling check).
    std::function<void(const std::string&)> afterStop;
};

// What a refused stop left behind, told by the child before it ends.
FakeManager* g_childManager = nullptr;
void tellWhetherTheRecordIsKept() {
    std::printf("record %s\n", g_childManager->records.count("KestoAgent") ? "kept" : "gone");
}

class ServiceInstall : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "changing services needs root";
        m_manager = std::make_shared<FakeManager>();
        setServiceManager(m_manager);
        setRegistryString("log-dir", m_root.folder());
        m_agent = agentDescriptor;
        m_agent.installedPath = m_path.c_str();
    }
    void TearDown() override { setServiceManager(nullptr); }

    std::string capture(const std::function<void()>& step) {
        testing::internal::CaptureStdout();
        step();
        return testing::internal::GetCapturedStdout();
    }
    // createService ends the process on these failures: run it in a child.
    ChildResult createInChild() {
        return runInChild([this]() -> int {
            createService(m_agent);
            return 0;
        });
    }
    // Both services created; the watchdog's descriptor.
    ServiceDescriptor& createBoth() {
        m_watchdog = watchdogDescriptor;
        m_watchdog.installedPath = m_watchdogPath.c_str();
        createService(m_agent);
        createService(m_watchdog);
        return m_watchdog;
    }
    std::optional<RegistryValue> eventSource(const std::string& name) {
        return registryStore()->value(eventLogSourceKey("KestoAgent"), name);
    }

    TestRegistryRoot m_root;
    std::shared_ptr<FakeManager> m_manager;
    std::string m_path = "/opt/kesto/KestoAgentService";
    std::string m_watchdogPath = "/opt/kesto/KestoWatchdogService";
    ServiceDescriptor m_watchdog{};
    ServiceDescriptor m_agent{};
};

TEST_F(ServiceInstall, CreatesRegistersAndStarts) {
    m_manager->pendingQueries = 1;
    EXPECT_EQ(capture([this] { createService(m_agent); }), "Starting KestoAgent\n");
    const ServiceRecord& record = m_manager->records.at("KestoAgent");
    EXPECT_EQ(record.binaryPath, m_path);
    EXPECT_EQ(record.displayName, "Kesto Agent");
    EXPECT_EQ(record.description, "Connects your network to the Kesto Cloud");
    EXPECT_EQ(record.startType, 2);
    EXPECT_EQ(m_manager->states.at("KestoAgent"), kServiceRunning);
    ASSERT_TRUE(eventSource("EventMessageFile"));
    EXPECT_EQ(eventSource("EventMessageFile")->data, m_path);
    EXPECT_EQ(eventSource("TypesSupported")->dword, 7u);
    EXPECT_EQ(eventSource("CategoryCount")->dword, 1u);
    EXPECT_TRUE(registryStore()->value(werLocalDumpsKey("KestoAgentService"), "DumpCount"));
    EXPECT_TRUE(registryStore()->value(werLocalDumpsKey("KestoService"), "DumpCount"));
    EXPECT_TRUE(isServiceActive(agentDescriptor));
}

TEST_F(ServiceInstall, AnExistingServiceIsLeftAlone) {
    m_manager->create({"KestoAgent", "/elsewhere", "", "", 3});
    EXPECT_EQ(capture([this] { createService(m_agent); }), "KestoAgent is already active\n");
    EXPECT_EQ(m_manager->records.at("KestoAgent").binaryPath, "/elsewhere");
    EXPECT_FALSE(eventSource("EventMessageFile"));
    EXPECT_EQ(m_manager->states.at("KestoAgent"), kServiceStopped);
}

TEST_F(ServiceInstall, AFailedStartIsAFailure) {
    m_manager->startError = EACCES;
    const ChildResult result = createInChild();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "Starting KestoAgent\nStartService failed with error 0x0000000d\n");
}

// The sibling's check may have found the new service stopped and started it
// first: it runs, and the install goes on.
TEST_F(ServiceInstall, AServiceItsSiblingStartedFirstIsStarted) {
    m_manager->startError = EALREADY;
    const ChildResult result = createInChild();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "Starting KestoAgent\n");
}

TEST_F(ServiceInstall, NoLogFolderEndsTheRunBeforeTheStart) {
    deleteRegistryValue("log-dir");
    const ChildResult result = createInChild();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "No configured log directory (2)\n");
}

TEST_F(ServiceInstall, PathsTheManagerCannotRunAreRefused) {
    const std::string withNewline = "/opt/kesto\n/KestoAgentService";
    m_agent.installedPath = withNewline.c_str();
    const ChildResult result = createInChild();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(m_manager->records.empty());
}

TEST_F(ServiceInstall, RemovingStopsDeletesAndCleans) {
    createService(m_agent);
    EXPECT_EQ(capture([this] { EXPECT_TRUE(removeService(m_agent)); }), "Stopping KestoAgent\nKestoAgent is stopped\n");
    EXPECT_FALSE(isServiceActive(agentDescriptor));
    EXPECT_FALSE(eventSource("EventMessageFile"));
    EXPECT_FALSE(registryStore()->value(werLocalDumpsKey("KestoAgentService"), "DumpCount"));
}

// A stop the manager refuses is no stop: the record stays, so the service
// can still be managed, and the run ends with status 1.
TEST_F(ServiceInstall, AServiceThatDidNotStopKeepsItsRecord) {
    createService(m_agent);
    m_manager->stopRefused = true;
    g_childManager = m_manager.get();
    const ChildResult result = runInChild([this]() -> int {
        setFatalCleanup(tellWhetherTheRecordIsKept);
        removeService(m_agent);
        return 0;
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "Stopping KestoAgent\nKestoAgent failed to stop\nrecord kept\n");
}

TEST_F(ServiceInstall, RemovingAStoppedService) {
    m_manager->create({"KestoAgent", m_path, "", "", 2});
    EXPECT_EQ(capture([this] { removeService(m_agent); }), "Stopping KestoAgent\nKestoAgent is stopped\n");
}

TEST_F(ServiceInstall, RemovingWhatIsNotThereStillCleansItsSettings) {
    registryStore()->setValue(eventLogSourceKey("KestoAgent"), RegistryValue::number("TypesSupported", 7));
    std::string error;
    ASSERT_EQ(enableCrashDumps("KestoAgentService", error), 0);
    EXPECT_EQ(capture([this] { EXPECT_FALSE(removeService(m_agent)); }), "KestoAgent is not active\n");
    EXPECT_FALSE(eventSource("TypesSupported"));
    EXPECT_FALSE(registryStore()->value(werLocalDumpsKey("KestoAgentService"), "DumpCount"));
}

// Each service starts the other again when it finds it stopped. Here the
// watchdog, while it runs, starts the agent again just before the agent's
// record goes: removed one after the other, the agent was left running
// without a record. Both are stopped before either record goes.
TEST_F(ServiceInstall, RemovingBothStopsBothBeforeEitherRecordGoes) {
    ServiceDescriptor& watchdog = createBoth();
    FakeManager& manager = *m_manager;
    manager.beforeRemove = [&manager](const std::string& name) {
        if (name == "KestoAgent" && manager.states["KestoWatchdog"] == kServiceRunning) {
            manager.states["KestoAgent"] = kServiceRunning;
        }
    };
    const std::string output = capture([&] {
        stopServicesTogether({&m_agent, &watchdog});
        removeService(m_agent);
        removeService(watchdog);
    });
    EXPECT_EQ(output, "Stopping KestoAgent\nKestoAgent is stopped\nStopping KestoWatchdog\nKestoWatchdog is stopped\n");
    EXPECT_TRUE(manager.records.empty());
    EXPECT_EQ(manager.states["KestoAgent"], kServiceStopped);
    EXPECT_EQ(manager.states["KestoWatchdog"], kServiceStopped);
}

// Each service's last check, as it stops, starts the other when it finds it
// stopped. The uninstall marks both for deletion before it stops them, so
// that start is refused and the stop is not chased.
TEST_F(ServiceInstall, UninstallMarksBothSoNeitherStartsTheOtherAsItStops) {
    ServiceTestFolders folders;  // the firewall rules it removes live there
    setServiceManager(m_manager);
    createBoth();
    FakeManager& manager = *m_manager;
    // What the last check's start of a stopped sibling answers. A start that
    // went through is undone here: the chase it begins would hold the
    // uninstall for its whole stop limit.
    std::vector<int> lastChecks;
    manager.afterStop = [&manager, &lastChecks](const std::string& name) {
        const std::string sibling = name == "KestoAgent" ? "KestoWatchdog" : "KestoAgent";
        if (manager.states[sibling] != kServiceStopped) return;
        lastChecks.push_back(manager.start(sibling));
        manager.states[sibling] = kServiceStopped;
    };
    EXPECT_EQ(capture([] { uninstallServices(); }),
              "Stopping KestoAgent\nKestoAgent is stopped\nStopping KestoWatchdog\nKestoWatchdog is stopped\n");
    EXPECT_EQ(lastChecks, std::vector<int>{EIDRM});
    EXPECT_TRUE(manager.records.empty());
    EXPECT_EQ(manager.states["KestoAgent"], kServiceStopped);
    EXPECT_EQ(manager.states["KestoWatchdog"], kServiceStopped);
}

}  // namespace
