#include "service/ServiceInstall.h"

#include "agentlib/core/Fatal.h"
#include "agentlib/core/PlatformInfo.h"
#include "platform/RegistryStore.h"
#include "platform/ServiceManager.h"
#include "service/CrashDumps.h"
#include "service/InstallJournal.h"
#include "service/ServiceDescriptor.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// How long a stop may take before the service counts as failing to stop, and
// a start before the installer gives up on it (an installer must not hang).
constexpr auto kStopLimit = std::chrono::seconds(120);
constexpr auto kStartLimit = std::chrono::seconds(120);

[[noreturn]] void noPermission() {
    fatal(1, "You don't have permission to modify system services\nPlease try running as administrator\n");
}

// A path the service manager can run as it is: absolute, no control
// characters, within the platform's limit.
bool isRunnablePath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

uint32_t currentState(ServiceManager& manager, const std::string& name) {
    ServiceStatus status;
    return manager.query(name, status) == 0 ? status.state : 0;
}

// Stopped, and no process runs it any more.
bool hasEnded(ServiceManager& manager, const std::string& name) {
    ServiceStatus status;
    if (manager.query(name, status) != 0) return false;
    return status.state == kServiceStopped && status.pid == 0;
}

// Waits until the service has ended, at most until kStopLimit after `asked`;
// whether it ended.
bool awaitEnded(ServiceManager& manager, const std::string& name, std::chrono::steady_clock::time_point asked) {
    while (!hasEnded(manager, name)) {
        if (std::chrono::steady_clock::now() - asked >= kStopLimit) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// Waits while the service is in `pending` (or, for a stop, still running as
// before it noticed), printing one dot per second; returns the last state.
uint32_t waitWhile(ServiceManager& manager, const std::string& name, uint32_t pending, uint32_t before,
                   std::chrono::steady_clock::duration limit) {
    const auto start = std::chrono::steady_clock::now();
    auto nextDot = start + std::chrono::seconds(1);
    uint32_t state = currentState(manager, name);
    while ((state == pending || (before != 0 && state == before)) &&
           std::chrono::steady_clock::now() - start < limit) {
        std::this_thread::sleep_for(kPollInterval);
        if (std::chrono::steady_clock::now() >= nextDot) {
            std::printf(".");
            std::fflush(stdout);
            nextDot += std::chrono::seconds(1);
        }
        state = currentState(manager, name);
    }
    return state;
}

void registerEventSource(const ServiceDescriptor& descriptor) {
    const std::string key = eventLogSourceKey(descriptor.serviceName);
    const std::string installedPath = descriptor.installedPath;
    auto store = registryStore();
    try {
        store->createKey(key);
    } catch (const std::exception&) {
        fatal(1, "Unable to open registry key HKEY_LOCAL_MACHINE\\%s (%d)\n", key.c_str() + 19, errno);
    }
    const RegistryValue values[] = {
        RegistryValue::expandText("EventMessageFile", installedPath),
        RegistryValue::number("TypesSupported", 7),
        RegistryValue::expandText("CategoryMessageFile", installedPath),
        RegistryValue::number("CategoryCount", 1),
    };
    for (const RegistryValue& value : values) {
        try {
            store->setValue(key, value);
        } catch (const std::exception&) {
            fatal(1, "Unable to set %s (%d)\n", value.name.c_str(), EIO);
        }
    }
}

void unregisterEventSource(const std::string& serviceName) {
    try {
        auto store = registryStore();
        const std::string key = eventLogSourceKey(serviceName);
        for (const char* name : {"EventMessageFile", "TypesSupported", "CategoryMessageFile", "CategoryCount"}) {
            store->deleteValue(key, name);
        }
    } catch (const std::exception&) {
        // Nothing registered is no error.
    }
}

void enableDumpsOrExit(const std::string& exeName) {
    std::string errorText = "Unable to enable crash dumps";
    const int code = enableCrashDumps(exeName, errorText);
    if (code != 0) fatal(1, "%s (%d)\n", errorText.c_str(), code);
}

}  // namespace

std::string eventLogSourceKey(const std::string& serviceName) {
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + serviceName;
}

bool isServiceActive(const ServiceDescriptor& descriptor) {
    return serviceManager()->record(descriptor.serviceName).has_value();
}

void createService(const ServiceDescriptor& descriptor) {
    if (!isElevated()) noPermission();
    const std::string installedPath = descriptor.installedPath != nullptr ? descriptor.installedPath : "";
    if (!isRunnablePath(installedPath)) {
        fatal(1, "CreateService failed: the path %s cannot be registered\n", installedPath.c_str());
    }
    auto manager = serviceManager();
    ServiceRecord record;
    record.name = descriptor.serviceName;
    record.binaryPath = installedPath;
    record.displayName = descriptor.displayName;
    record.description = descriptor.description;
    record.startType = descriptor.startType;
    const int created = manager->create(record);
    if (created == EEXIST) {
        std::printf("%s is already active\n", descriptor.serviceName);
        return;
    }
    if (created == EACCES || created == EPERM) noPermission();
    if (created != 0) {
        std::printf("CreateService failed with error 0x%08lx\n", static_cast<unsigned long>(created));
        return;
    }
    ServiceDescriptor undone = descriptor;
    undone.installedPath = nullptr;  // removal needs no path, and this one lives only for the call
    InstallJournal::addUndo([undone] { removeService(undone); });

    registerEventSource(descriptor);
    enableDumpsOrExit(descriptor.exeName);
    if (descriptor.sharedExeName != nullptr) enableDumpsOrExit(descriptor.sharedExeName);

    std::printf("Starting %s", descriptor.serviceName);
    std::fflush(stdout);
    const int started = manager->start(descriptor.serviceName);
    // Already running is no failure: its sibling's check may have found it
    // stopped and started it first.
    if (started != 0 && started != EALREADY) {
        fatal(1, "\nStartService failed with error 0x%08lx\n", static_cast<unsigned long>(started));
    }
    const uint32_t state = waitWhile(*manager, descriptor.serviceName, kServiceStartPending, 0, kStartLimit);
    if (state == kServiceStopped || state == 0) {
        fatal(1, "\n%s stopped while starting\n", descriptor.serviceName);
    }
    if (state == kServiceStartPending) fatal(1, "\n%s did not finish starting\n", descriptor.serviceName);
    std::printf("\n");
}

void markServicesForDeletion(std::initializer_list<const ServiceDescriptor*> descriptors) {
    if (!isElevated()) noPermission();
    auto manager = serviceManager();
    // A service the mark fails on is still stopped together with the other;
    // only a start of it while that runs is no longer refused.
    for (const ServiceDescriptor* descriptor : descriptors) manager->markForDeletion(descriptor->serviceName);
}

void stopServicesTogether(std::initializer_list<const ServiceDescriptor*> descriptors) {
    if (!isElevated()) noPermission();
    auto manager = serviceManager();
    // One limit for all the passes: an installer must not hang.
    const auto since = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 5; ++pass) {
        // Asked all at once: a service told to stop starts its sibling no
        // more, so none of them ends while another may still start it.
        std::vector<std::string> asked;
        for (const ServiceDescriptor* descriptor : descriptors) {
            const std::string name = descriptor->serviceName;
            if (!manager->record(name) || hasEnded(*manager, name)) continue;
            if (manager->stop(name) == 0) asked.push_back(name);
        }
        if (asked.empty()) return;
        for (const std::string& name : asked) {
            // A stop that hangs is removeService's to report, once.
            if (!awaitEnded(*manager, name, since)) return;
        }
    }
}

bool removeService(const ServiceDescriptor& descriptor) {
    if (!isElevated()) noPermission();
    auto manager = serviceManager();
    const auto record = manager->record(descriptor.serviceName);
    const bool exists = record.has_value();
    if (exists) {
        std::printf("Stopping %s", descriptor.serviceName);
        std::fflush(stdout);
        const uint32_t before = currentState(*manager, descriptor.serviceName);
        if (manager->stop(descriptor.serviceName) == 0) {
            const auto asked = std::chrono::steady_clock::now();
            waitWhile(*manager, descriptor.serviceName, kServiceStopPending, before == kServiceStopped ? 0 : before,
                      kStopLimit);
            // A service reports itself stopped just before its process ends.
            awaitEnded(*manager, descriptor.serviceName, asked);
        }
        // Only a process that has ended counts as stopped, whatever the stop
        // request answered: a record removed under a running process leaves
        // it running unmanaged, and the next start fails.
        if (!hasEnded(*manager, descriptor.serviceName)) {
            fatal(1, "\n%s failed to stop\n", descriptor.serviceName);
        }
        std::printf("\n%s is stopped\n", descriptor.serviceName);
        const int removed = manager->remove(descriptor.serviceName);
        if (removed != 0) {
            std::printf("DeleteService failed with error 0x%08lx\n", static_cast<unsigned long>(removed));
        } else {
            // An installation that fails later puts the service back as it was.
            InstallJournal::addUndo([descriptor, path = record->binaryPath] {
                ServiceDescriptor again = descriptor;
                again.installedPath = path.c_str();
                createService(again);
            });
        }
    } else {
        std::printf("%s is not active\n", descriptor.serviceName);
    }
    unregisterEventSource(descriptor.serviceName);
    disableCrashDumps(descriptor.exeName);
    if (descriptor.sharedExeName != nullptr) disableCrashDumps(descriptor.sharedExeName);
    std::fflush(stdout);
    return exists;
}
