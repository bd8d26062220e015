#pragma once
// Creation, start, stop and removal of the two services through the service
// manager, with the event-log source and the crash-dump settings that belong
// to each. Progress goes to the console; errors an operator must fix end the
// process with status 1.

#include <string>

struct ServiceDescriptor;

// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application\<name>
std::string eventLogSourceKey(const std::string& serviceName);

// True when the service manager knows the service, whatever its state.
bool isServiceActive(const ServiceDescriptor& descriptor);
// Creates the service for descriptor.installedPath, registers its event
// source and crash-dump settings and starts it, printing a dot per second
// while it starts. A service that exists already is reported and left alone.
void createService(const ServiceDescriptor& descriptor);
// Stops and deletes the service; its event source values and crash-dump
// settings go in every case. A service whose process has not ended keeps
// its record, and the run ends (fatal) saying it failed to stop. Returns
// whether the service existed.
bool removeService(const ServiceDescriptor& descriptor);
