#pragma once
// The two services of the collector, as the installer, the services
// themselves and the status console name them. A service is built over its
// own row with the other row as its sibling.

#include <string>

struct ServiceDescriptor {
    const char* exeName;           // installed file of the service
    const char* sharedExeName;     // the binary both installed names point at
    const char* serviceName;       // service, event source and heartbeat name
    const char* displayName;
    int startType;                 // 2: automatic
    const char* dependencies;      // "" : none
    const char* account;           // nullptr: the system account
    const char* password;          // nullptr
    const char* upgradeValueName;  // pending replacement binary
    const char* logFileName;
    const char* description;
    const char* pingValueName;     // the sibling's liveness value; nullptr: none
    const char* initValueName;     // start-up phase value
    const char* installedPath;     // nullptr until the installer resolves it
};

extern const ServiceDescriptor watchdogDescriptor;
extern const ServiceDescriptor agentDescriptor;

// Which service an executable runs as, judged by its file name only (a
// folder named like the watchdog must not turn an agent into one).
enum class ServiceRole { Agent, Watchdog, Other };
ServiceRole serviceRoleOf(const std::string& invokedPath);
