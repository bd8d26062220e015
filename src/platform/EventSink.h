#pragma once
// Where the services' numbered events go (the Application event log on
// Windows). A sink gets the event already rendered; tests install a double.

#include <cstdint>
#include <memory>
#include <string>

struct EventRecord {
    std::string source;        // the service name
    uint32_t id = 0;
    int type = 0;              // 1 error, 2 warning, 4 information
    std::string symbolicName;  // e.g. "SERVER_STATUS_UPDATE"
    std::string text;          // the message text with its insert strings placed
};

class EventSink {
public:
    virtual ~EventSink() = default;
    // Never throws: a lost event must not disturb the service.
    virtual void write(const EventRecord& event) = 0;
};

// The process-wide sink: the installed one, else nullptr (the caller then
// makes the default, which needs the configured log folder).
std::shared_ptr<EventSink> installedEventSink();
void setEventSink(std::shared_ptr<EventSink> sink);
