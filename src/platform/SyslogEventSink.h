#pragma once
// Events to the local syslog socket through syslog(3), with the service name
// as ident, facility daemon: "[0x%08X SYMBOLIC] text". Never over UDP: port
// 514 on this host may be the collector's own syslog listener.
//
// Where the local socket is missing (containers), each event is appended as
// one line to a file instead:
//   "<UTC time> <source>[<pid>]: [0x%08X SYMBOLIC] text"
// Line breaks and other control bytes in the texts become blanks, so an
// insert string cannot forge a line.

#include "platform/EventSink.h"

#include <string>

class SyslogEventSink : public EventSink {
public:
    explicit SyslogEventSink(std::string fallbackFile, std::string socketPath = "/dev/log");

    void write(const EventRecord& event) override;

    // The event's line without time, ident and pid.
    static std::string formatMessage(const EventRecord& event);

    const std::string& fallbackFile() const { return m_fallbackFile; }

private:
    bool syslogAvailable() const;
    void writeSyslog(const EventRecord& event, const std::string& message);
    void appendToFile(const EventRecord& event, const std::string& message);

    std::string m_fallbackFile;
    std::string m_socketPath;
};
