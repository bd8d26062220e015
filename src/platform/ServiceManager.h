#pragma once
// The service control manager as the collector sees it: records of the two
// services (what to run) and the control of their processes (start, stop,
// query). Two back-ends stand behind it: systemd units where systemd is PID 1,
// and otherwise a small process manager of our own (containers, development
// machines, tests). The running service reports its state through a
// ServiceStatusSink (ServiceStatusSink.h).
//
// Results are errno values, 0 for success: ENOENT when no such service is
// installed, EALREADY for a start of a running service (also of one that
// another start got running first), EIDRM for a start of a service marked for
// deletion or a create over its record, ESRCH for a stop of a service that is not running; a failing
// helper program gives its exit status.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The states a service reports, numbered as the Windows service states.
enum ServiceState : uint32_t {
    kServiceStopped = 1,
    kServiceStartPending = 2,
    kServiceStopPending = 3,
    kServiceRunning = 4,
    kServiceContinuePending = 5,
    kServicePausePending = 6,
    kServicePaused = 7,
};

// What the running service last reported, plus the process that runs it.
struct ServiceStatus {
    uint32_t state = kServiceStopped;
    uint32_t checkpoint = 0;
    uint32_t controlsAccepted = 0;
    uint32_t exitCode = 0;
    uint32_t waitHint = 0;
    int pid = 0;  // 0 when no process runs it

    bool operator==(const ServiceStatus&) const = default;
};

// One installed service.
struct ServiceRecord {
    std::string name;         // "KestoAgent"
    std::string binaryPath;   // absolute path of the executable
    std::string displayName;  // "Kesto Agent"
    std::string description;
    int startType = 2;        // 2 automatic, 3 on demand, 4 disabled
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // EEXIST when a service of the name exists already; EINVAL for a record
    // that cannot be written safely (control characters, a relative path).
    virtual int create(const ServiceRecord& record) = 0;
    // Deletes the record (a running process is left alone, as Windows marks
    // the service for deletion).
    virtual int remove(const std::string& name) = 0;
    virtual std::optional<ServiceRecord> record(const std::string& name) = 0;
    // Marks the service for deletion, as Windows marks a service being
    // deleted: from then on a start of it fails with EIDRM, so that neither
    // service starts the other again while an uninstall stops both. Query,
    // record and stop still work on it. The mark lives with the record: a
    // record created anew has none.
    virtual int markForDeletion(const std::string& name) = 0;

    virtual int query(const std::string& name, ServiceStatus& status) = 0;
    // Returns once the service's process runs (not once it reports RUNNING).
    virtual int start(const std::string& name) = 0;
    // Asks the service to stop; returns without waiting for it.
    virtual int stop(const std::string& name) = 0;

    // "systemd" or "process".
    virtual std::string kind() const = 0;
};

// The installed manager, else the systemd back-end where systemd runs as
// PID 1, else the process back-end.
std::shared_ptr<ServiceManager> serviceManager();
// Installs a manager for the whole process; nullptr returns to the default.
void setServiceManager(std::shared_ptr<ServiceManager> manager);

// True where systemd is the init process (and so owns the services).
bool systemdIsInit();

// Where service records live: $KESTO_STATE_DIR/services, else
// /var/lib/kesto/services.
std::string serviceRecordFolder();
// Where pid and status files live: $KESTO_RUN_DIR, else /run/kesto.
std::string serviceRunFolder();

// The environment variable a service manager sets for the process it starts:
// only a process started with it naming its service is a service run.
extern const char* const kServiceNameVariable;  // "KESTO_SERVICE_NAME"

// The state's name as written in status files ("RUNNING"); "UNKNOWN" else.
const char* serviceStateName(uint32_t state);
// The state of a name; nothing for an unknown name.
std::optional<uint32_t> serviceStateFromName(const std::string& name);
