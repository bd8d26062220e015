#pragma once
// A service as the service manager sees it, in two roles: the base of the
// running service (the status it reports and the transitions that control
// requests drive), and on its own the controller of another, named service
// (query, start, continue, stop through the ServiceManager).

#include "agentlib/core/PowerEvents.h"  // countPowerEvent, powerEventCount
#include "platform/ServiceManager.h"
#include "platform/ServiceStatusSink.h"

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class EventLogWriter;

// Control codes, numbered as on Windows.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;
constexpr uint32_t kControlPowerEvent = 13;

// Accepted-controls bits.
constexpr uint32_t kAcceptStop = 1;
constexpr uint32_t kAcceptShutdown = 4;
constexpr uint32_t kAcceptPowerEvent = 64;

// Results of queryService and the asks.
constexpr int kServiceQueryRunning = 0;
constexpr int kServiceQueryPaused = 1;
constexpr int kServiceQueryStopped = 2;
constexpr int kServiceQueryUnknown = 3;

// A handler's failure with a code: the service stops with it as exit code.
class ServiceError : public std::runtime_error {
public:
    ServiceError(const std::string& text, uint32_t code) : std::runtime_error(text), m_code(code) {}
    uint32_t code() const { return m_code; }

private:
    uint32_t m_code;
};

class ServiceControl {
public:
    ServiceControl(std::string name, uint32_t acceptedControls, EventLogWriter* eventLog);
    virtual ~ServiceControl() = default;
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    virtual void OnStart() {}
    virtual void OnStop() {}
    virtual void OnPause() {}
    virtual void OnContinue() {}
    virtual void OnShutdown() {}
    virtual void OnPowerEvent(uint32_t /*control*/, uint32_t /*eventType*/, void* /*eventData*/) {}

    // Reports to the status sink (nothing before one is registered).
    void setStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
    void transition(uint32_t pendingState, void (ServiceControl::*handler)(), uint32_t finalState,
                    uint32_t errorState, const char* operation);
    void handleStart();
    void handlePause();
    void handleContinue();
    void handleStop();
    void handleShutdown();
    void forwardControl(uint32_t control, uint32_t eventType, void* eventData);

    // 0 running (also start and continue pending), 1 paused, 2 stopped, 3
    // unknown (not installed, or the manager failed: then an event says why).
    int queryService();
    // 0 started / continued, 2 stopped, 3 failed. A service marked for
    // deletion is not started: 2, with a log line and no event.
    int askStart();
    int askContinue();
    int askStop();

    const std::string& name() const { return m_name; }
    ServiceStatus status() const;
    // True once a transition failed (the process then ends with status 1).
    bool failed() const { return m_failed.load(); }
    // Where setStatus reports; the service entry sets it.
    void setStatusSink(std::shared_ptr<ServiceStatusSink> sink);

protected:
    std::string m_name;
    ServiceStatus m_status;
    uint32_t m_acceptedControls;
    EventLogWriter* m_eventLog;
    std::shared_ptr<ServiceStatusSink> m_statusSink;
    std::atomic<bool> m_failed{false};

private:
    // A start refused because the service is being removed: logged, and
    // answered as stopped.
    static int stayedForRemoval(int& result);
    // Runs an ask against the service manager; see queryService for results.
    int withService(const std::function<int(ServiceManager&, int&)>& operation, uint32_t failureEvent);
};

// The checkpoint the next pending report of this process carries.
int32_t nextCheckpoint();
