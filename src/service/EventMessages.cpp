#include "service/EventMessages.h"

const std::vector<EventMessage>& eventMessages() {
    static const std::vector<EventMessage> table = {
        {KESTO_CATEGORY, "KESTO_CATEGORY", "Kesto event"},
        {SERVER_STATUS_UPDATE, "SERVER_STATUS_UPDATE", "%1 %2 when requested to %3 "},
        {UNABLE_TO_OPEN_SERVICE_MANAGER, "UNABLE_TO_OPEN_SERVICE_MANAGER",
         "Unable to open Service Control Manager to check on service %1 due to error %2"},
        {UNABLE_TO_START_SERVICE, "UNABLE_TO_START_SERVICE", "Unable to start service %1 due to error %2"},
        {UNABLE_TO_CONTINUE_SERVICE, "UNABLE_TO_CONTINUE_SERVICE", "Unable to continue service %1 due to error %2"},
        {UNABLE_TO_STOP_SERVICE, "UNABLE_TO_STOP_SERVICE", "Unable to stop service %1 due to error %2"},
        {UNABLE_TO_OPEN_SERVICE, "UNABLE_TO_OPEN_SERVICE", "Unable to open service %1 due to error %2"},
        {UPGRADE_FINISH, "UPGRADE_FINISH", "An upgrade of the %1 service completed successfully"},
        {UPGRADE_ERROR, "UPGRADE_ERROR", "An upgrade of the %1 service encountered an error: %2 failed with error %3"},
        {UPGRADE_START, "UPGRADE_START", "The %1 service is terminating in order to be upgraded"},
        {WATCHDOG_SERVICE_OKAY, "WATCHDOG_SERVICE_OKAY", "Service %1 running as expected"},
        {WATCHDOG_SERVICE_NOT_INSTALLED, "WATCHDOG_SERVICE_NOT_INSTALLED",
         "Service %1 not found, it has not been installed"},
        {WATCHDOG_SERVICE_NOT_STARTED, "WATCHDOG_SERVICE_NOT_STARTED",
         "Service %1 is not started, attempting to start"},
        {WATCHDOG_SERVICE_NO_HEARTBEAT, "WATCHDOG_SERVICE_NO_HEARTBEAT",
         "Service %1 is started but appears to be hung, attempting to restart"},
        {WATCHDOG_SERVICE_CANNOT_RECOVER, "WATCHDOG_SERVICE_CANNOT_RECOVER", "Unable to recover service %1"},
        {WATCHDOG_SERVICE_UPGRADING, "WATCHDOG_SERVICE_UPGRADING", "Upgrading service %1 to version %2"},
        {WATCHDOG_SERVICE_NO_PROGRESS, "WATCHDOG_SERVICE_NO_PROGRESS",
         "Service %1 is started but is not making progress, attempting to restart"},
        {WATCHDOG_SERVICE_CHECK, "WATCHDOG_SERVICE_CHECK", "Checking on the status of service %1"},
        {WATCHDOG_SERVICE_CREATE_SHARED_MEMORY, "WATCHDOG_SERVICE_CREATE_SHARED_MEMORY",
         "Created shared watchdog memory named \"%1\""},
        {WATCHDOG_SERVICE_OPEN_SHARED_MEMORY, "WATCHDOG_SERVICE_OPEN_SHARED_MEMORY",
         "Opened shared watchdog memory named \"%1\""},
        {WATCHDOG_SERVICE_CANNOT_CREATE_SHARED_MEMORY, "WATCHDOG_SERVICE_CANNOT_CREATE_SHARED_MEMORY",
         "Service %1 unable to create shared watchdog memory due to error %2"},
        {WATCHDOG_SERVICE_CANNOT_OPEN_SHARED_MEMORY, "WATCHDOG_SERVICE_CANNOT_OPEN_SHARED_MEMORY",
         "Service %1 unable to open shared watchdog memory due to error %2"},
        {WATCHDOG_SERVICE_CANNOT_MAP_SHARED_MEMORY, "WATCHDOG_SERVICE_CANNOT_MAP_SHARED_MEMORY",
         "Service %1 unable to map shared watchdog memory due to error %2"},
        {AGENT_NOT_CONNECTED, "AGENT_NOT_CONNECTED", "The Kesto agent is not connected to the cloud"},
        {AGENT_CONNECTED, "AGENT_CONNECTED", "The Kesto agent is connected to the cloud"},
        {AGENT_NOT_APPROVED, "AGENT_NOT_APPROVED", "The Kesto agent is not approved by the cloud"},
        {AGENT_APPROVED, "AGENT_APPROVED", "The Kesto agent is approved by the cloud"},
    };
    return table;
}

const EventMessage* findEventMessage(uint32_t id) {
    for (const auto& message : eventMessages()) {
        if (message.id == id) return &message;
    }
    return nullptr;
}

std::string renderEventText(uint32_t id, const std::vector<std::string>& strings) {
    const EventMessage* message = findEventMessage(id);
    std::string out;
    if (message == nullptr) {
        for (const auto& s : strings) out += (out.empty() ? "" : " ") + s;
        return out;
    }
    const std::string text = message->text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            std::size_t number = static_cast<std::size_t>(text[i + 1] - '0');
            std::size_t end = i + 2;
            if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
                number = number * 10 + static_cast<std::size_t>(text[end] - '0');
                ++end;
            }
            if (number <= strings.size()) out += strings[number - 1];
            i = end - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}
