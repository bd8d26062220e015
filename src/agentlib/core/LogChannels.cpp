#include "agentlib/core/LogChannels.h"

#include <cstdlib>
#include <mutex>

#include "agentlib/core/AbstractLogger.h"
#include "agentlib/core/ChaosTrace.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/StorageException.h"

namespace {

struct ChannelState {
    std::mutex mutex;
    std::array<std::shared_ptr<AbstractLogger>, kLogChannels.size()> loggers;
};

// Never destroyed, so a late write finds a valid mutex; the loggers
// themselves are closed at exit so unflushed channels reach their files.
ChannelState& channels() {
    static ChannelState* const instance = [] {
        auto* created = new ChannelState;
        std::atexit([] {
            std::array<std::shared_ptr<AbstractLogger>, kLogChannels.size()> closing;
            {
                std::lock_guard guard(channels().mutex);
                closing.swap(channels().loggers);
            }
        });
        return created;
    }();
    return *instance;
}

void writeTo(LogChannel channel, const std::string& text) {
    if (auto logger = channelLogger(channel)) {
        logger->log(6, text);
    }
}

}  // namespace

const char* logChannelName(LogChannel channel) {
    switch (channel) {
        case LogChannel::HealthCheck: return "healthcheck";
        case LogChannel::WsTrace: return "wstrace";
        case LogChannel::Syslog: return "syslog";
        case LogChannel::Flowdex: return "flowdex";
        case LogChannel::UdpTrace: return "udptrace";
        case LogChannel::ChaosTrace: return "chaostrace";
        case LogChannel::MessageTally: return "messageTallyMetrics";
    }
    return "";
}

std::shared_ptr<AbstractLogger> channelLogger(LogChannel channel) {
    auto& state = channels();
    std::lock_guard guard(state.mutex);
    return state.loggers[static_cast<size_t>(channel)];
}

void setChannelLogger(LogChannel channel, std::shared_ptr<AbstractLogger> logger) {
    auto& state = channels();
    std::unique_lock guard(state.mutex);
    state.loggers[static_cast<size_t>(channel)].swap(logger);
    guard.unlock();
}

void logHealthCheck(const std::string& text) {
    writeTo(LogChannel::HealthCheck, text);
}

void logWsTrace(const std::string& text) {
    writeTo(LogChannel::WsTrace, text);
}

void logSyslog(const std::string& text) {
    writeTo(LogChannel::Syslog, text);
}

void logFlowdex(const std::string& text) {
    writeTo(LogChannel::Flowdex, text);
}

void logUdpTrace(const std::string& text) {
    auto logger = channelLogger(LogChannel::UdpTrace);
    if (!logger) {
        return;
    }
    // A trace switch that is missing or mistyped must not break the receive
    // path that traces: it reads as off.
    if (getConfigIntOr("debug.udp-trace", 0) != 0) {
        logger->log(6, text);
    }
}

void logChaosTrace(const ChaosTraceRecord& record) {
    if (auto logger = channelLogger(LogChannel::ChaosTrace)) {
        logger->log(6, chaosTraceJson(record));
    }
}

void logMessageTally(const std::string& text) {
    writeTo(LogChannel::MessageTally, text);
}
