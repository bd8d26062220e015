#pragma once
// The services' numbered events: id (severity in the top two bits), symbolic
// name and text, "%n" marking the n-th insert string.

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t KESTO_CATEGORY = 0x00000001;
constexpr uint32_t SERVER_STATUS_UPDATE = 0x000003E8;
constexpr uint32_t UNABLE_TO_OPEN_SERVICE_MANAGER = 0xC00003E9;
constexpr uint32_t UNABLE_TO_START_SERVICE = 0xC00003EA;
constexpr uint32_t UNABLE_TO_CONTINUE_SERVICE = 0xC00003EB;
constexpr uint32_t UNABLE_TO_STOP_SERVICE = 0xC00003EC;
constexpr uint32_t UNABLE_TO_OPEN_SERVICE = 0xC00003ED;
constexpr uint32_t UPGRADE_FINISH = 0x4000044C;
constexpr uint32_t UPGRADE_ERROR = 0xC000044D;
constexpr uint32_t UPGRADE_START = 0x4000044E;
constexpr uint32_t WATCHDOG_SERVICE_OKAY = 0x400007D0;
constexpr uint32_t WATCHDOG_SERVICE_NOT_INSTALLED = 0x800007D1;
constexpr uint32_t WATCHDOG_SERVICE_NOT_STARTED = 0x800007D2;
constexpr uint32_t WATCHDOG_SERVICE_NO_HEARTBEAT = 0x800007D3;
constexpr uint32_t WATCHDOG_SERVICE_CANNOT_RECOVER = 0xC00007D4;
constexpr uint32_t WATCHDOG_SERVICE_UPGRADING = 0x400007D5;
constexpr uint32_t WATCHDOG_SERVICE_NO_PROGRESS = 0x800007D6;
constexpr uint32_t WATCHDOG_SERVICE_CHECK = 0x40000834;
constexpr uint32_t WATCHDOG_SERVICE_CREATE_SHARED_MEMORY = 0x40000835;
constexpr uint32_t WATCHDOG_SERVICE_OPEN_SHARED_MEMORY = 0x40000836;
constexpr uint32_t WATCHDOG_SERVICE_CANNOT_CREATE_SHARED_MEMORY = 0xC0000837;
constexpr uint32_t WATCHDOG_SERVICE_CANNOT_OPEN_SHARED_MEMORY = 0xC0000838;
constexpr uint32_t WATCHDOG_SERVICE_CANNOT_MAP_SHARED_MEMORY = 0xC0000839;
constexpr uint32_t AGENT_NOT_CONNECTED = 0x40000BB8;
constexpr uint32_t AGENT_CONNECTED = 0x40000BB9;
constexpr uint32_t AGENT_NOT_APPROVED = 0x40000BBA;
constexpr uint32_t AGENT_APPROVED = 0x40000BBB;

struct EventMessage {
    uint32_t id;
    const char* symbolicName;
    const char* text;
};

// The whole table, in id order.
const std::vector<EventMessage>& eventMessages();

// nullptr for an id outside the table.
const EventMessage* findEventMessage(uint32_t id);

// The id's text with "%1"… replaced by the insert strings; strings beyond the
// text's highest "%n" do not appear. An id outside the table gives its
// strings joined by blanks.
std::string renderEventText(uint32_t id, const std::vector<std::string>& strings);
