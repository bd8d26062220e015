#pragma once
// The run-time files of one service in the run folder:
//   <name>.pid     the pid of the running service process, locked (flock) by
//                  that process for its whole life: a held lock, not a pid
//                  that may have been handed out again, says it runs;
//   <name>.status  the status it last reported, replaced whole on every report.
// Both are written by the service process; any process may read them.

#include "platform/ServiceManager.h"

#include <optional>
#include <string>

// The service's claim on its name: at most one process per service holds it.
class ServiceInstanceLock {
public:
    ServiceInstanceLock() = default;
    ~ServiceInstanceLock();
    ServiceInstanceLock(const ServiceInstanceLock&) = delete;
    ServiceInstanceLock& operator=(const ServiceInstanceLock&) = delete;

    // Creates the run folder when missing, locks <name>.pid and writes the
    // own pid. EWOULDBLOCK when another process holds it (errorText names that
    // process), EPERM when the run folder may be changed by other users.
    int acquire(const std::string& name, std::string& errorText);
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::string m_path;
};

std::string servicePidPath(const std::string& name);
std::string serviceStatusPath(const std::string& name);

// The pid of the process that holds the service's lock; nothing when no
// process holds it (never started, stopped, or crashed).
std::optional<int> runningServicePid(const std::string& name);

// Replaces the status file (temp file and rename); 0 or an errno value.
int writeServiceStatusFile(const std::string& name, const ServiceStatus& status);
// The last written status; nothing when the file is missing or unreadable.
std::optional<ServiceStatus> readServiceStatusFile(const std::string& name);

// Creates the run folder (0755) when missing. 0, an errno value, or EPERM when
// it exists but other users may write it.
int prepareServiceRunFolder(std::string& errorText);
