#pragma once
// Writes a service's numbered events: one mirror line in the service's log
// (symbolic name, each insert string, "init:" and the start-up phase named by
// the phase value) and, unless the type is 0, one entry in the system's event
// log under the service's name. Keeps no state between reports apart from its
// constant table, so any thread may report.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class EventLogWriter {
public:
    // sourceName: the owning service's name; phaseValueName: a dword in the
    // main registry key whose value ends every log line.
    EventLogWriter(std::string sourceName, std::string phaseValueName);
    virtual ~EventLogWriter() = default;

    // The event types.
    static constexpr int kError = 1;
    static constexpr int kWarning = 2;
    static constexpr int kInformation = 4;

    // type: 1 error, 2 warning, 4 information, 0 log line only.
    void report(uint32_t id, const std::vector<std::string>& strings, int type);

    // Event 1000 with {source, text1, text2}.
    void logText(const std::string& text1, const std::string& text2, int type);
    // That event with the one insert string.
    void logEvent(uint32_t id, const std::string& text, int type);
    // Event 1000, error: {source, text1, text2, "failed with error", code}.
    void logFailure(const std::string& text1, const std::string& text2, uint32_t code);
    // Error: {source, code}.
    void logError(uint32_t id, uint32_t code);
    // Error: {text1, text2, code}.
    void logErrorText(uint32_t id, const std::string& text1, const std::string& text2, uint32_t code);

    // "0x" and eight lower-case hex digits.
    static std::string formatCode(uint32_t code);
    // The log level of an event type: 1→3, 2→4, 3→7, 4→6, others→7.
    static int levelForType(int type);

private:
    std::string m_sourceName;
    std::string m_phaseValueName;
    std::map<uint32_t, std::string> m_symbolicNames;
};
