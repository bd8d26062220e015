#include "platform/TestRegistryRoot.h"
#include "CapturingLogger.h"
#include "service/RecordingEventSink.h"
#include "service/EventLogWriter.h"
#include "service/EventMessages.h"
#include "service/KestoService.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

class RecordingStatusSink : public ServiceStatusSink {
public:
    int report(const std::string&, const ServiceStatus& status) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back(status);
        return 0;
    }
    std::vector<ServiceStatus> reports() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::vector<ServiceStatus> m_reports;
};


// A service whose handlers do what each case asks.
class ScriptedService : public ServiceControl {
public:
    ScriptedService(EventLogWriter* log) : ServiceControl("KestoTest", 69, log) {}
    void OnStart() override { run("start"); }
    void OnStop() override { run("stop"); }
    void OnShutdown() override { run("shutdown"); }
    void OnPowerEvent(uint32_t control, uint32_t eventType, void*) override {
        calls.push_back("power " + std::to_string(control) + " " + std::to_string(eventType));
    }

    std::string throwIn;
    bool throwCode = false;
    std::vector<std::string> calls;

private:
    void run(const std::string& what) {
        calls.push_back(what);
        if (throwIn != what) return;
        if (throwCode) throw ServiceError("refused", 5);
        throw std::runtime_error("broken");
    }
};

struct Report {
    uint32_t state;
    bool pendingCheckpoint;  // a fresh checkpoint (else 0)
    uint32_t accepted;
    uint32_t exitCode;
};

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_service.setStatusSink(m_sink);
    }

    // Every report since the last call, with checkpoints checked to run on
    // from the previous pending one.
    void expectReports(const std::vector<Report>& expected) {
        const auto reports = m_sink->reports();
        ASSERT_EQ(reports.size(), m_seen + expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const ServiceStatus& got = reports[m_seen + i];
            SCOPED_TRACE("report " + std::to_string(i));
            EXPECT_EQ(got.state, expected[i].state);
            EXPECT_EQ(got.controlsAccepted, expected[i].accepted);
            EXPECT_EQ(got.exitCode, expected[i].exitCode);
            if (expected[i].pendingCheckpoint) {
                if (m_lastCheckpoint != 0) {
                    EXPECT_EQ(got.checkpoint, m_lastCheckpoint + 1);
                }
                EXPECT_GT(got.checkpoint, 0u);
                m_lastCheckpoint = got.checkpoint;
            } else {
                EXPECT_EQ(got.checkpoint, 0u);
            }
        }
        m_seen = reports.size();
    }

    TestRegistryRoot m_registry;
    ScopedCapturingLogger m_log;
    ScopedEventRecorder m_events;
    std::shared_ptr<RecordingStatusSink> m_sink = std::make_shared<RecordingStatusSink>();
    EventLogWriter m_writer{"KestoTest", "watchdog-init"};
    ScriptedService m_service{&m_writer};
    std::size_t m_seen = 0;
    uint32_t m_lastCheckpoint = 0;
};

TEST_F(ServiceControlTest, StartAndStopReportPendingStatesWithCheckpoints) {
    m_service.handleStart();
    expectReports({{kServiceStartPending, true, 0, 0}, {kServiceRunning, false, 69, 0}});
    m_service.handleStop();
    expectReports({{kServiceStopPending, true, 69, 0}, {kServiceStopped, false, 69, 0}});
    EXPECT_EQ(m_service.calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_FALSE(m_service.failed());
}

TEST_F(ServiceControlTest, ShutdownReportsTheCurrentStateAgainFirst) {
    m_service.handleStart();
    expectReports({{kServiceStartPending, true, 0, 0}, {kServiceRunning, false, 69, 0}});
    m_service.handleShutdown();
    expectReports({{kServiceRunning, false, 69, 0}, {kServiceStopped, false, 69, 0}});
}

TEST_F(ServiceControlTest, FailedStartStopsWithItsCodeAndAnEvent) {
    m_service.throwIn = "start";
    m_service.throwCode = true;
    m_service.handleStart();
    expectReports({{kServiceStartPending, true, 0, 0}, {kServiceStopped, false, 69, 5}});
    EXPECT_TRUE(m_service.failed());
    const auto events = m_events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, SERVER_STATUS_UPDATE);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[0].text, "KestoTest Service when requested to Start ");
    EXPECT_EQ(m_log->countContaining("Service failed to Start: refused"), 1u);
}

TEST_F(ServiceControlTest, FailedStopKeepsThePreviousState) {
    m_service.handleStart();
    expectReports({{kServiceStartPending, true, 0, 0}, {kServiceRunning, false, 69, 0}});
    m_service.throwIn = "stop";
    m_service.handleStop();
    expectReports({{kServiceStopPending, true, 69, 0}, {kServiceRunning, false, 69, 0}});
    EXPECT_TRUE(m_service.failed());
    const auto events = m_events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "KestoTest Service failed to when requested to Stop ");
}

TEST_F(ServiceControlTest, OtherControlsReachThePowerHandlerOnly) {
    m_service.forwardControl(kControlInterrogate, 0, nullptr);
    m_service.forwardControl(kControlPowerEvent, 4, nullptr);
    EXPECT_EQ(m_service.calls, (std::vector<std::string>{"power 4 0", "power 13 4"}));
    expectReports({});
}

TEST(KestoServicePower, SuspendAndResumeAreCountedOtherEventsAreNot) {
    TestRegistryRoot registry;
    ScopedCapturingLogger log;
    KestoService service(agentDescriptor, watchdogDescriptor);
    const uint64_t suspends = powerEventCount(PowerEventKind::Suspend);
    const uint64_t resumes = powerEventCount(PowerEventKind::Resume);
    service.OnPowerEvent(kControlPowerEvent, 10, nullptr);    // power status change
    service.OnPowerEvent(kControlInterrogate, 4, nullptr);    // not a power event
    EXPECT_EQ(powerEventCount(PowerEventKind::Suspend), suspends);
    service.OnPowerEvent(kControlPowerEvent, 4, nullptr);
    service.OnPowerEvent(kControlPowerEvent, 18, nullptr);
    EXPECT_EQ(powerEventCount(PowerEventKind::Suspend), suspends + 1);
    EXPECT_EQ(powerEventCount(PowerEventKind::Resume), resumes + 1);
    EXPECT_EQ(log->countContaining("system suspend has been initiated"), 1u);
    EXPECT_EQ(log->countContaining("system resuming after suspend"), 1u);
    EXPECT_EQ(powerEventCount(static_cast<PowerEventKind>(7)), 0u);
}

// A manager that answers every call with the code it is given.
class FailingManager : public ServiceManager {
public:
    explicit FailingManager(int code) : m_code(code) {}
    int create(const ServiceRecord&) override { return m_code; }
    int remove(const std::string&) override { return m_code; }
    std::optional<ServiceRecord> record(const std::string&) override { return std::nullopt; }
    int markForDeletion(const std::string&) override { return m_code; }
    int query(const std::string&, ServiceStatus&) override { return m_code; }
    int start(const std::string&) override { return m_code; }
    int stop(const std::string&) override { return m_code; }
    std::string kind() const override { return "failing"; }

private:
    int m_code;
};

TEST_F(ServiceControlTest, MissingSiblingIsUnknownWithoutAnEventOtherFailuresAreReported) {
    setServiceManager(std::make_shared<FailingManager>(ENOENT));
    EXPECT_EQ(m_service.queryService(), kServiceQueryUnknown);
    EXPECT_EQ(m_service.askStart(), kServiceQueryUnknown);
    EXPECT_EQ(m_service.askStop(), kServiceQueryUnknown);
    EXPECT_TRUE(m_events->events().empty());

    setServiceManager(std::make_shared<FailingManager>(EIO));
    EXPECT_EQ(m_service.queryService(), kServiceQueryUnknown);
    EXPECT_EQ(m_service.askStart(), kServiceQueryUnknown);
    EXPECT_EQ(m_service.askContinue(), kServiceQueryUnknown);
    EXPECT_EQ(m_service.askStop(), kServiceQueryUnknown);
    setServiceManager(nullptr);
    std::vector<uint32_t> ids;
    for (const auto& event : m_events->events()) ids.push_back(event.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{UNABLE_TO_OPEN_SERVICE, UNABLE_TO_START_SERVICE,
                                          UNABLE_TO_CONTINUE_SERVICE, UNABLE_TO_STOP_SERVICE}));
    EXPECT_NE(m_events->events()[0].text.find("0x00000005"), std::string::npos) << m_events->events()[0].text;
    EXPECT_EQ(m_log->countContaining("Asking service to start"), 2u);
}

// A sibling being removed is not started: what the uninstall wants, said in
// the log, with no error event.
TEST_F(ServiceControlTest, StartOfAServiceBeingRemovedLeavesItStoppedWithoutAnEvent) {
    setServiceManager(std::make_shared<FailingManager>(EIDRM));
    EXPECT_EQ(m_service.askStart(), kServiceQueryStopped);
    EXPECT_EQ(m_service.askContinue(), kServiceQueryStopped);
    setServiceManager(nullptr);
    EXPECT_TRUE(m_events->events().empty());
    EXPECT_EQ(m_log->countContaining("The requested service is being removed: it stays stopped"), 2u);
}

}  // namespace
