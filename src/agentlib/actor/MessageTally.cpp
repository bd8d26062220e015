#include "agentlib/actor/MessageTally.h"

#include <time.h>

#include <atomic>
#include <map>
#include <mutex>

#include <google/protobuf/descriptor.h>

#include "agentlib/actor/Message.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/LogChannels.h"

namespace {

std::mutex g_tallyLock;
std::map<int, int64_t> g_v1Counts;
std::map<int, int64_t> g_v2Counts;
std::atomic<int32_t> g_total{0};

std::atomic<bool> g_enabled{false};
std::atomic<int64_t> g_readAtMs{-1'000'000};

int64_t coarseMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool readEnabled() {
    try {
        return config().getInt("MessageTally.enabled") != 0;
    } catch (...) {
        return false;
    }
}

// Members named by the oneof field of each counted case, in name order;
// counters without a field (case 0, the rejected messages) are left out.
std::string renderCounts(const std::map<int, int64_t>& counts, const google::protobuf::Descriptor* descriptor) {
    std::map<std::string, int64_t> named;
    for (const auto& [number, count] : counts) {
        const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByNumber(number);
        if (field) named[field->name()] += count;
    }
    std::string text = "{";
    for (const auto& [name, count] : named) {
        if (text.size() > 1) text += ",";
        text += "\"" + name + "\":\"" + std::to_string(count) + "\"";
    }
    return text + "}";
}

}  // namespace

bool MessageTally::enabled() {
    int64_t now = coarseMs();
    int64_t readAt = g_readAtMs.load(std::memory_order_relaxed);
    if (now - readAt >= 1000 && g_readAtMs.compare_exchange_strong(readAt, now)) {
        g_enabled.store(readEnabled(), std::memory_order_relaxed);
    }
    return g_enabled.load(std::memory_order_relaxed);
}

void MessageTally::refresh() {
    g_enabled.store(readEnabled(), std::memory_order_relaxed);
    g_readAtMs.store(coarseMs(), std::memory_order_relaxed);
}

void MessageTally::count(const Message& message) {
    std::lock_guard<std::mutex> guard(g_tallyLock);
    switch (message.protocol.version_case()) {
        case agent::Protocol::kV1:
            ++g_v1Counts[message.protocol.v1().msg_case()];
            break;
        case agent::Protocol::kV2:
            ++g_v2Counts[message.protocol.v2().msg_case()];
            break;
        default:
            return;
    }
    g_total.fetch_add(1, std::memory_order_relaxed);
}

std::string MessageTally::takeReport() {
    if (!readEnabled()) return {};
    std::lock_guard<std::mutex> guard(g_tallyLock);
    std::string text = "{\"v1\":" + renderCounts(g_v1Counts, AgentMsg::descriptor()) +
                       ",\"v2\":" + renderCounts(g_v2Counts, agent::v2::AgentMsg::descriptor()) + "}";
    g_v1Counts.clear();
    g_v2Counts.clear();
    return text;
}

int32_t MessageTally::total() {
    return g_total.load(std::memory_order_seq_cst);
}

void MessageTally::resetTotal() {
    g_total.store(0, std::memory_order_seq_cst);
}

void countMessage(const std::shared_ptr<Message const>& message) {
    if (message) MessageTally::count(*message);
}

void reportMessageTally() {
    std::string text = MessageTally::takeReport();
    if (!text.empty()) logMessageTally(text);
}
