#include "platform/ServiceManager.h"

#include "platform/ProcessServiceManager.h"
#include "platform/SystemdServiceManager.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <sys/stat.h>

const char* const kServiceNameVariable = "KESTO_SERVICE_NAME";

namespace {

std::mutex g_managerMutex;
std::shared_ptr<ServiceManager> g_manager;

std::string environmentFolder(const char* name, const std::string& fallback) {
    const char* value = secure_getenv(name);
    if (value != nullptr && *value != '\0') return value;
    return fallback;
}

struct StateName {
    uint32_t state;
    const char* name;
};

constexpr StateName kStateNames[] = {
    {kServiceStopped, "STOPPED"},
    {kServiceStartPending, "START_PENDING"},
    {kServiceStopPending, "STOP_PENDING"},
    {kServiceRunning, "RUNNING"},
    {kServiceContinuePending, "CONTINUE_PENDING"},
    {kServicePausePending, "PAUSE_PENDING"},
    {kServicePaused, "PAUSED"},
};

}  // namespace

std::string serviceRecordFolder() {
    const char* state = secure_getenv("KESTO_STATE_DIR");
    if (state != nullptr && *state != '\0') return std::string(state) + "/services";
    return "/var/lib/kesto/services";
}

std::string serviceRunFolder() {
    return environmentFolder("KESTO_RUN_DIR", "/run/kesto");
}

bool systemdIsInit() {
    struct stat st {};
    if (::lstat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::ifstream comm("/proc/1/comm");
    std::string name;
    std::getline(comm, name);
    return name == "systemd";
}

std::shared_ptr<ServiceManager> serviceManager() {
    std::lock_guard<std::mutex> lock(g_managerMutex);
    if (g_manager) return g_manager;
    // A private state folder (tests, development) always means our own
    // manager: systemd's units are machine-wide.
    if (secure_getenv("KESTO_STATE_DIR") == nullptr && systemdIsInit()) {
        return std::make_shared<SystemdServiceManager>();
    }
    return std::make_shared<ProcessServiceManager>();
}

void setServiceManager(std::shared_ptr<ServiceManager> manager) {
    std::lock_guard<std::mutex> lock(g_managerMutex);
    g_manager = std::move(manager);
}

const char* serviceStateName(uint32_t state) {
    for (const auto& entry : kStateNames) {
        if (entry.state == state) return entry.name;
    }
    return "UNKNOWN";
}

std::optional<uint32_t> serviceStateFromName(const std::string& name) {
    for (const auto& entry : kStateNames) {
        if (name == entry.name) return entry.state;
    }
    return std::nullopt;
}
