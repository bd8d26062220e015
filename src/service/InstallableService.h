#pragma once
// Connects the process to its service manager. Only a process that a
// service manager started for this service (KESTO_SERVICE_NAME names it) is
// a service run; Run then claims the service (one process per service),
// starts the service entry on a thread of its own and turns the process's
// control signals into control codes on the main thread until STOPPED has
// been reported:
//   SIGTERM, SIGINT  stop          SIGPWR  shutdown
//   SIGHUP           interrogate   a gap in the monotonic clock  suspend, resume

#include "platform/ServiceRunFiles.h"
#include "service/ServiceControl.h"

#include <atomic>
#include <cstdint>

// Windows-compatible codes of a run that could not be made.
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;

class InstallableService : public ServiceControl {
public:
    InstallableService(std::string name, uint32_t acceptedControls, EventLogWriter* eventLog);

    // Returns nonzero after the service has stopped, 0 at once when this is
    // no service run or the service cannot be claimed (lastServiceError()
    // then says why).
    virtual int Run();

    // The service entry: registers the status sink and runs the start.
    static void serviceMain(int argc, char** argv);
    // Maps a control code to its transition; always 0.
    static uint32_t controlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);

    // Where reports go in this process; the default sink unless a test set one.
    static void setStatusSinkFactory(std::function<std::shared_ptr<ServiceStatusSink>()> factory);

protected:
    int m_argc = 0;
    char** m_argv = nullptr;

private:
    void controlLoop();
    void wakeControlLoop();
    bool stopped() const;
};

// The service the process runs (set by Run).
extern InstallableService* theInstalledService;

// Why the last Run returned 0.
uint32_t lastServiceError();

// Claims the service for this process (once; later calls answer 0): at most
// one process runs a service. EWOULDBLOCK when another process runs it, with
// errorText naming it. Run claims the service itself when nobody did before;
// the program claims it first, so a second copy changes nothing of the
// running one's state.
int claimService(const std::string& name, std::string& errorText);

// Blocks the control signals in the calling thread; the program calls it
// first in main, so every thread it makes inherits the mask and the signals
// wait for the control loop.
void blockServiceControlSignals();
