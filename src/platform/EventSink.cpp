#include "platform/EventSink.h"

#include <mutex>

namespace {

std::mutex g_sinkMutex;
std::shared_ptr<EventSink> g_sink;

}  // namespace

std::shared_ptr<EventSink> installedEventSink() {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    return g_sink;
}

void setEventSink(std::shared_ptr<EventSink> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}
