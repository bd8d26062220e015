#pragma once
// Creation, start, stop and removal of the two services through the service
// manager, with the event-log source and the crash-dump settings that belong
// to each. Progress goes to the console; errors an operator must fix end the
// process with status 1.

#include <initializer_list>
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
// Marks the services the manager knows for deletion: from then on neither
// can be started, by the other's check or anyone else, so a stop of both
// cannot be chased by a start. For an uninstall, before its stop; a service
// that then fails to stop keeps its marked record, for the uninstall to be
// run again.
void markServicesForDeletion(std::initializer_list<const ServiceDescriptor*> descriptors);
// Stops the services (those the manager knows), all asked at once, until a
// look finds every one of them ended, without a word on the console. Each of
// the two starts the other again when it finds it stopped: removed one after
// the other, a record could go just after the remaining service had started
// its sibling again, which then ran unmanaged. A service told to stop starts
// its sibling no more, so stopped together neither is left to do so. A
// service that does not end is left to removeService, which reports it.
void stopServicesTogether(std::initializer_list<const ServiceDescriptor*> descriptors);
