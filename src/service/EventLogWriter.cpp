#include "service/EventLogWriter.h"

#include "agentlib/core/Log.h"
#include "platform/SyslogEventSink.h"
#include "service/AgentRegistry.h"
#include "service/EventMessages.h"
#include "service/InstalledPaths.h"

#include <cstdio>
#include <memory>

namespace {

std::shared_ptr<EventSink> currentSink() {
    if (auto sink = installedEventSink()) return sink;
    const std::string logDir = getRegistryString("log-dir");
    const std::string fallback =
        logDir.empty() ? std::string("/var/log/kesto/events.log") : joinInstallPath(logDir, "events.log");
    return std::make_shared<SyslogEventSink>(fallback);
}

}  // namespace

EventLogWriter::EventLogWriter(std::string sourceName, std::string phaseValueName)
    : m_sourceName(std::move(sourceName)), m_phaseValueName(std::move(phaseValueName)) {
    for (const auto& message : eventMessages()) m_symbolicNames.emplace(message.id, message.symbolicName);
}

std::string EventLogWriter::formatCode(uint32_t code) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", code);
    return text;
}

int EventLogWriter::levelForType(int type) {
    switch (type) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 7;
    case 4: return 6;
    default: return 7;
    }
}

void EventLogWriter::report(uint32_t id, const std::vector<std::string>& strings, int type) {
    const int level = levelForType(type);
    const auto name = m_symbolicNames.find(id);
    const std::string symbolicName = name != m_symbolicNames.end() ? name->second : formatCode(id);
    if (logLevel() >= level) {
        std::string line = symbolicName + " ";
        for (const auto& s : strings) line += s + " ";
        line += "init:" + std::to_string(getRegistryDword(m_phaseValueName));
        log(level, line);
    }
    if (type == 0) return;
    EventRecord event;
    event.source = m_sourceName;
    event.id = id;
    event.type = type;
    event.symbolicName = symbolicName;
    event.text = renderEventText(id, strings);
    try {
        currentSink()->write(event);
    } catch (...) {
        // A lost event must not disturb the service; the log line stands.
    }
}

void EventLogWriter::logText(const std::string& text1, const std::string& text2, int type) {
    report(SERVER_STATUS_UPDATE, {m_sourceName, text1, text2}, type);
}

void EventLogWriter::logEvent(uint32_t id, const std::string& text, int type) {
    report(id, {text}, type);
}

void EventLogWriter::logFailure(const std::string& text1, const std::string& text2, uint32_t code) {
    report(SERVER_STATUS_UPDATE, {m_sourceName, text1, text2, "failed with error", formatCode(code)}, 1);
}

void EventLogWriter::logError(uint32_t id, uint32_t code) {
    report(id, {m_sourceName, formatCode(code)}, 1);
}

void EventLogWriter::logErrorText(uint32_t id, const std::string& text1, const std::string& text2, uint32_t code) {
    report(id, {text1, text2, formatCode(code)}, 1);
}
