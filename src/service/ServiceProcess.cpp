#include "service/ServiceProcess.h"

#include "agentlib/actor/InitPlatform.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/NetworkSecurity.h"
#include "platform/ServiceRunFiles.h"
#include "platform/ServiceStatusSink.h"
#include "service/CrashDumps.h"
#include "service/EventLogWriter.h"
#include "service/KestoAgentService.h"
#include "service/KestoWatchdogService.h"
#include "service/RegisterAllProps.h"
#include "service/ServiceLogHook.h"
#include "service/WatchdogProps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

bool startedAsService(const ServiceDescriptor& own) {
    const char* startedAs = std::getenv(kServiceNameVariable);
    return startedAs != nullptr && own.serviceName == std::string(startedAs);
}

// Another process runs the service (or the run folder is unusable): nothing
// of the running one's state may change, so this is said before the service
// object (which writes start-up values and opens the log) is built.
int failedClaim(const ServiceDescriptor& own, const ServiceDescriptor& sibling, int code,
                const std::string& reason) {
    std::printf("%s\n", reason.c_str());
    EventLogWriter(own.serviceName, sibling.initValueName).logText(reason, "Run", 1);
    const unsigned long error = code == EWOULDBLOCK ? kErrorServiceAlreadyRunning : static_cast<unsigned long>(code);
    std::printf("Service failed to run with error 0x%08lx\n", error);
    std::fflush(stdout);
    return 1;
}

// The service object could not be built (no configuration): say so where
// the operator and the status console look, and report the service stopped.
int failedConstruction(const ServiceDescriptor& own, const std::string& reason) {
    const std::string text = std::string("Service ") + own.serviceName + " cannot start: " + reason;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    writeServiceMessage(own.serviceName == std::string(agentDescriptor.serviceName) ? "agent-message"
                                                                                    : "watchdog-message",
                        "service start failed", reason);
    if (startedAsService(own)) {
        // The process holds the service (claimed first), so the status is its own to write.
        ServiceStatus status;
        status.state = kServiceStopped;
        status.exitCode = 1;
        DefaultServiceStatusSink().report(own.serviceName, status);
    }
    return 1;
}

}  // namespace

int runServiceProcess(ServiceRole role) {
    blockServiceControlSignals();
    const bool watchdog = role == ServiceRole::Watchdog;
    const ServiceDescriptor& own = watchdog ? watchdogDescriptor : agentDescriptor;
    const ServiceDescriptor& sibling = watchdog ? agentDescriptor : watchdogDescriptor;
    // Each role's actors come from the hooks: the watchdog's root creates
    // the machine diagnostics and the recovery script through them.
    if (watchdog) {
        registerWatchdogProps();
    } else {
        registerAllProps();
    }
    setNetworkSecurityInit(&initNetworkSecurity);
    initPlatform();

    if (startedAsService(own)) {
        std::string reason;
        if (const int code = claimService(own.serviceName, reason); code != 0) {
            return failedClaim(own, sibling, code, reason);
        }
    }

    std::unique_ptr<KestoService> service;
    try {
        if (watchdog) {
            service = std::make_unique<KestoWatchdogService>(own, sibling);
        } else {
            service = std::make_unique<KestoAgentService>(own, sibling);
        }
    } catch (const std::exception& error) {
        return failedConstruction(own, error.what());
    }
    applyCrashDumpSettings(own.exeName);

    const int result = service->Run();
    if (result == 0) {
        std::printf("Service failed to run with error 0x%08lx\n", static_cast<unsigned long>(lastServiceError()));
        std::fflush(stdout);
        return 1;
    }
    return service->failed() ? 1 : 0;
}
