#pragma once
// Where a running service reports its status (SetServiceStatus on Windows).
// The default sink replaces the service's status file in the run folder and,
// when systemd started the process, also tells systemd (READY=1 on RUNNING,
// STOPPING=1 on STOP_PENDING). Tests install a double that records reports.

#include "platform/ServiceManager.h"

#include <memory>
#include <string>

class ServiceStatusSink {
public:
    virtual ~ServiceStatusSink() = default;
    // 0 or an errno value; a failed report must not stop the service.
    virtual int report(const std::string& serviceName, const ServiceStatus& status) = 0;
};

class DefaultServiceStatusSink : public ServiceStatusSink {
public:
    int report(const std::string& serviceName, const ServiceStatus& status) override;
};

// The text of a systemd notification for a status ("READY=1\nSTATUS=…").
std::string systemdNotification(const ServiceStatus& status);
// Sends a notification datagram to $NOTIFY_SOCKET; 0 when there is none.
int notifySystemd(const std::string& text);
