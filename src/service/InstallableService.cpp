#include "service/InstallableService.h"

#include "agentlib/core/Log.h"
#include "service/EventLogWriter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <pthread.h>

InstallableService* theInstalledService = nullptr;

namespace {

std::atomic<uint32_t> g_lastError{0};
std::atomic<bool> g_startEnded{false};
// The service entry could not register a status sink.
std::atomic<bool> g_noStatusSink{false};
pthread_t g_controlThread;
// The thread that runs the start; the control loop joins it as soon as the
// start has ended. Left unjoined, it would still count as a live thread when
// the service ends the process from elsewhere (an installed upgrade), and
// ThreadSanitizer reports it as leaked.
std::thread g_serviceEntry;

std::mutex g_claimMutex;
ServiceInstanceLock g_claim;

std::mutex g_sinkFactoryMutex;
std::function<std::shared_ptr<ServiceStatusSink>()> g_sinkFactory;

// SIGUSR1 only wakes the control loop (the start ended, or failed).
sigset_t controlSignals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPWR, SIGUSR1}) ::sigaddset(&set, sig);
    return set;
}

int64_t clockMs(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr time_t kSuspendCheckSeconds = 60;

// Time the machine slept: CLOCK_BOOTTIME runs on through a suspend,
// CLOCK_MONOTONIC does not.
int64_t sleptMs() {
    return clockMs(CLOCK_BOOTTIME) - clockMs(CLOCK_MONOTONIC);
}

// Says it on the terminal and in the service's log and event log.
void reportRunFailure(EventLogWriter* eventLog, const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (logLevel() >= 3) log(3, text);
    if (eventLog) eventLog->logText(text, "Run", 1);
}

}  // namespace

int claimService(const std::string& name, std::string& errorText) {
    std::lock_guard<std::mutex> lock(g_claimMutex);
    if (g_claim.held()) return 0;
    return g_claim.acquire(name, errorText);
}

void blockServiceControlSignals() {
    const sigset_t set = controlSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

uint32_t lastServiceError() {
    return g_lastError.load();
}

void InstallableService::setStatusSinkFactory(std::function<std::shared_ptr<ServiceStatusSink>()> factory) {
    std::lock_guard<std::mutex> lock(g_sinkFactoryMutex);
    g_sinkFactory = std::move(factory);
}

InstallableService::InstallableService(std::string name, uint32_t acceptedControls, EventLogWriter* eventLog)
    : ServiceControl(std::move(name), acceptedControls, eventLog) {}

int InstallableService::Run() {
    theInstalledService = this;
    if (logLevel() >= 6) log(6, "Running service");
    const char* startedAs = std::getenv(kServiceNameVariable);
    if (startedAs == nullptr || m_name != startedAs) {
        // Not started by a service manager for this service.
        g_lastError = kErrorFailedServiceControllerConnect;
        return 0;
    }
    blockServiceControlSignals();
    std::string errorText;
    if (const int code = claimService(m_name, errorText); code != 0) {
        g_lastError = code == EWOULDBLOCK ? kErrorServiceAlreadyRunning : static_cast<uint32_t>(code);
        reportRunFailure(m_eventLog, errorText);
        return 0;
    }
    g_controlThread = ::pthread_self();
    g_startEnded = false;
    g_noStatusSink = false;
    g_serviceEntry = std::thread([] { serviceMain(0, nullptr); });
    controlLoop();
    if (g_serviceEntry.joinable()) g_serviceEntry.join();
    return g_noStatusSink ? 0 : 1;
}

void InstallableService::serviceMain(int argc, char** argv) {
    InstallableService* service = theInstalledService;
    service->m_argc = argc;
    service->m_argv = argv;
    std::shared_ptr<ServiceStatusSink> sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkFactoryMutex);
        sink = g_sinkFactory ? g_sinkFactory() : std::make_shared<DefaultServiceStatusSink>();
    }
    // Without a place to report to, no one could see or control the service:
    // end the run rather than serve blind.
    std::string errorText;
    int code = prepareServiceRunFolder(errorText);
    if (code == 0) code = sink->report(service->m_name, service->status());
    if (code != 0) {
        g_lastError = static_cast<uint32_t>(code);
        g_noStatusSink = true;
        reportRunFailure(service->m_eventLog, "Cannot report the status of service " + service->m_name + " (" +
                                                  std::to_string(code) + ")" +
                                                  (errorText.empty() ? "" : ": " + errorText));
    } else {
        service->setStatusSink(sink);
        service->handleStart();
    }
    service->m_argc = 0;
    service->m_argv = nullptr;
    g_startEnded = true;
    service->wakeControlLoop();
}

uint32_t InstallableService::controlHandler(uint32_t control, uint32_t eventType, void* eventData, void*) {
    InstallableService* service = theInstalledService;
    if (service == nullptr) return 0;
    switch (control) {
    case kControlStop: service->handleStop(); break;
    case kControlPause: service->handlePause(); break;
    case kControlContinue: service->handleContinue(); break;
    case kControlShutdown: service->handleShutdown(); break;
    default: service->forwardControl(control, eventType, eventData); break;
    }
    return 0;
}

void InstallableService::wakeControlLoop() {
    ::pthread_kill(g_controlThread, SIGUSR1);
}

bool InstallableService::stopped() const {
    return status().state == kServiceStopped;
}

void InstallableService::controlLoop() {
    const sigset_t set = controlSignals();
    int64_t slept = sleptMs();
    for (;;) {
        if (g_startEnded && g_serviceEntry.joinable()) g_serviceEntry.join();
        if (g_startEnded && (stopped() || g_noStatusSink)) return;
        // The sleep is measured as a difference of two clocks, whole however
        // long the wait: the period only sets how soon after a resume it is
        // reported, and a long one keeps an idle service's main thread asleep.
        timespec timeout{kSuspendCheckSeconds, 0};
        const int sig = ::sigtimedwait(&set, nullptr, &timeout);
        // No control is accepted while the start is pending; a stop asked
        // meanwhile waits (the signal stays pending) until it ends.
        const bool accepting = status().state != kServiceStartPending || g_startEnded;
        if (sig == SIGTERM || sig == SIGINT) {
            if (!accepting) {
                while (!g_startEnded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (g_noStatusSink || stopped()) return;
            }
            controlHandler(kControlStop, 0, nullptr, nullptr);
        } else if (sig == SIGPWR) {
            if (accepting) controlHandler(kControlShutdown, 0, nullptr, nullptr);
        } else if (sig == SIGHUP) {
            controlHandler(kControlInterrogate, 0, nullptr, nullptr);
        } else if (sig < 0 && errno == EAGAIN) {
            const int64_t now = sleptMs();
            if (now - slept > 2000) {
                controlHandler(kControlPowerEvent, 4, nullptr, nullptr);   // suspend
                controlHandler(kControlPowerEvent, 18, nullptr, nullptr);  // resume automatic
            }
            slept = now;
        }
    }
}
