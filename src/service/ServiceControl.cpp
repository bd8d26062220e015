#include "service/ServiceControl.h"

#include "agentlib/core/Log.h"
#include "service/EventLogWriter.h"
#include "service/EventMessages.h"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace {

std::atomic<int32_t> g_checkpointCounter{1};
std::mutex g_statusMutex;


}  // namespace

int32_t nextCheckpoint() {
    return g_checkpointCounter.load();
}

ServiceControl::ServiceControl(std::string name, uint32_t acceptedControls, EventLogWriter* eventLog)
    : m_name(std::move(name)), m_acceptedControls(acceptedControls), m_eventLog(eventLog) {
    m_status.state = kServiceStartPending;
}

void ServiceControl::setStatusSink(std::shared_ptr<ServiceStatusSink> sink) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    m_statusSink = std::move(sink);
}

ServiceStatus ServiceControl::status() const {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    return m_status;
}

void ServiceControl::setStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    std::shared_ptr<ServiceStatusSink> sink;
    ServiceStatus report;
    {
        // The start thread and the control thread may both report.
        std::lock_guard<std::mutex> lock(g_statusMutex);
        m_status.state = state;
        m_status.exitCode = exitCode;
        m_status.waitHint = waitHint;
        m_status.checkpoint = (state == kServiceRunning || state == kServiceStopped)
                                  ? 0
                                  : static_cast<uint32_t>(g_checkpointCounter.fetch_add(1));
        m_status.controlsAccepted = state == kServiceStartPending ? 0 : m_acceptedControls;
        m_status.pid = ::getpid();
        sink = m_statusSink;
        report = m_status;
    }
    if (sink) sink->report(m_name, report);
}

void ServiceControl::transition(uint32_t pendingState, void (ServiceControl::*handler)(), uint32_t finalState,
                                uint32_t errorState, const char* operation) {
    setStatus(pendingState, 0, 0);
    try {
        (this->*handler)();
        setStatus(finalState, 0, 0);
    } catch (const ServiceError& error) {
        m_failed = true;
        if (logLevel() >= 3) log(3, std::string("Service failed to ") + operation + ": " + error.what());
        if (m_eventLog) m_eventLog->logFailure("Service", operation, error.code());
        setStatus(errorState, error.code(), 0);
    } catch (const std::exception& error) {
        m_failed = true;
        if (logLevel() >= 3) log(3, std::string("Service failed to ") + operation + ": " + error.what());
        if (m_eventLog) m_eventLog->logText("Service failed to", operation, 1);
        setStatus(errorState, 0, 0);
    } catch (...) {
        m_failed = true;
        if (m_eventLog) m_eventLog->logText("Service failed to", operation, 1);
        setStatus(errorState, 0, 0);
    }
}

void ServiceControl::handleStart() {
    transition(kServiceStartPending, &ServiceControl::OnStart, kServiceRunning, kServiceStopped, "Start");
}

void ServiceControl::handlePause() {
    transition(kServicePausePending, &ServiceControl::OnPause, kServicePaused, kServiceRunning, "Pause");
}

void ServiceControl::handleContinue() {
    transition(kServiceContinuePending, &ServiceControl::OnContinue, kServiceRunning, kServicePaused, "Continue");
}

void ServiceControl::handleStop() {
    const uint32_t current = status().state;
    transition(kServiceStopPending, &ServiceControl::OnStop, kServiceStopped, current, "Stop");
}

void ServiceControl::handleShutdown() {
    const uint32_t current = status().state;
    transition(current, &ServiceControl::OnShutdown, kServiceStopped, current, "Stop");
}

void ServiceControl::forwardControl(uint32_t control, uint32_t eventType, void* eventData) {
    OnPowerEvent(control, eventType, eventData);
}

int ServiceControl::withService(const std::function<int(ServiceManager&, int&)>& operation,
                                uint32_t failureEvent) {
    int result = kServiceQueryUnknown;
    const int code = operation(*serviceManager(), result);
    if (code == 0) return result;
    // A service that is not installed is an answer, not a failure.
    if (code != ENOENT && m_eventLog) m_eventLog->logError(failureEvent, static_cast<uint32_t>(code));
    return kServiceQueryUnknown;
}

int ServiceControl::stayedForRemoval(int& result) {
    // The uninstall wants it stopped: no failure of the service's, no event.
    logInformation("The requested service is being removed: it stays stopped");
    result = kServiceQueryStopped;
    return 0;
}

int ServiceControl::queryService() {
    return withService(
        [this](ServiceManager& manager, int& result) {
            ServiceStatus status;
            const int code = manager.query(m_name, status);
            if (code != 0) return code;
            switch (status.state) {
            case kServiceStopped:
            case kServiceStopPending: result = kServiceQueryStopped; break;
            case kServiceStartPending:
            case kServiceRunning:
            case kServiceContinuePending: result = kServiceQueryRunning; break;
            case kServicePausePending:
            case kServicePaused: result = kServiceQueryPaused; break;
            default: result = kServiceQueryUnknown; break;
            }
            return 0;
        },
        UNABLE_TO_OPEN_SERVICE);
}

int ServiceControl::askStart() {
    logInformation("Asking service to start");
    return withService(
        [this](ServiceManager& manager, int& result) {
            const int code = manager.start(m_name);
            if (code == 0) {
                logInformation("Successfully started the requested service");
                result = kServiceQueryRunning;
            }
            if (code == EIDRM) return stayedForRemoval(result);
            return code;
        },
        UNABLE_TO_START_SERVICE);
}

int ServiceControl::askContinue() {
    logInformation("Asking service to continue");
    return withService(
        [this](ServiceManager& manager, int& result) {
            // No service here pauses: continuing one means having it run.
            int code = manager.start(m_name);
            if (code == EALREADY) code = 0;
            if (code == 0) {
                logInformation("Successfully continued the requested service");
                result = kServiceQueryRunning;
            }
            if (code == EIDRM) return stayedForRemoval(result);
            return code;
        },
        UNABLE_TO_CONTINUE_SERVICE);
}

int ServiceControl::askStop() {
    logInformation("Asking service to stop");
    return withService(
        [this](ServiceManager& manager, int& result) {
            const int code = manager.stop(m_name);
            if (code == 0) {
                logInformation("Successfully stopped the requested service");
                result = kServiceQueryStopped;
            }
            return code;
        },
        UNABLE_TO_STOP_SERVICE);
}
