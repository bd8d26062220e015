#pragma once
// Keeps the events written while it is installed as the process's event sink.

#include "platform/EventSink.h"

#include <mutex>
#include <vector>

class RecordingEventSink : public EventSink {
public:
    void write(const EventRecord& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<EventRecord> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<uint32_t> ids() {
        std::vector<uint32_t> out;
        for (const auto& event : events()) out.push_back(event.id);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<EventRecord> m_events;
};

// Installs a RecordingEventSink for the scope.
class ScopedEventRecorder {
public:
    ScopedEventRecorder() { setEventSink(m_sink); }
    ~ScopedEventRecorder() { setEventSink(nullptr); }
    RecordingEventSink* operator->() { return m_sink.get(); }

private:
    std::shared_ptr<RecordingEventSink> m_sink = std::make_shared<RecordingEventSink>();
};
