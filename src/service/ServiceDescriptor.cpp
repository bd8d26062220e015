#include "service/ServiceDescriptor.h"

const ServiceDescriptor watchdogDescriptor = {
    "KestoWatchdogService", "KestoService", "KestoWatchdog", "Kesto Watchdog", 2, "", nullptr, nullptr,
    "watchdog-upgrade", "KestoWatchdog.log", "Ensures that the Kesto Agent service is always running", nullptr,
    "watchdog-init", nullptr,
};

const ServiceDescriptor agentDescriptor = {
    "KestoAgentService", "KestoService", "KestoAgent", "Kesto Agent", 2, "", nullptr, nullptr, "agent-upgrade",
    "KestoAgent.log", "Connects your network to the Kesto Cloud", "agent-ping-watchdog", "agent-init", nullptr,
};

ServiceRole serviceRoleOf(const std::string& invokedPath) {
    const auto slash = invokedPath.rfind('/');
    const std::string fileName = slash == std::string::npos ? invokedPath : invokedPath.substr(slash + 1);
    if (fileName.find(watchdogDescriptor.exeName) != std::string::npos) return ServiceRole::Watchdog;
    if (fileName.find(agentDescriptor.exeName) != std::string::npos) return ServiceRole::Agent;
    return ServiceRole::Other;
}
