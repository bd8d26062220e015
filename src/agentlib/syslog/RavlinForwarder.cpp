#include "agentlib/syslog/RavlinForwarder.h"

#include <random>

#include "agentlib/cloud/Authentication.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/core/StorageMemFile.h"
#include "agentlib/syslog/SyslogLog.h"
#include "agentlib/syslog/SyslogTimers.h"

using syslog::logRoutine;

namespace {

constexpr int32_t kDefaultBufferBytes = 50000000;

int32_t builtInDefault(const std::string& key, int32_t fallback) {
    try {
        StorageMemFile defaults("agent_config");
        return defaults.getInt(key);
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

Props RavlinForwarder::props(bool newCluster) {
    return Props([newCluster]() -> Actor* { return new RavlinForwarder(newCluster); });
}

RavlinForwarder::RavlinForwarder(bool newCluster)
    : BatchForwarder(Settings{"RavlinForwarder", "", "WebSocket_Ravlin", SyslogTimers::doSendLogs(),
                              SyslogTimers::connectWebsocket(), SyslogTimers::connectionTimeout()}),
      m_newCluster(newCluster) {}

int64_t RavlinForwarder::bufferLimitBytes() {
    static const int32_t ownDefault = builtInDefault("RavlinForwarder.max-buffered-bytes", kDefaultBufferBytes);
    const int32_t own = getConfigIntOr("RavlinForwarder.max-buffered-bytes", ownDefault);
    if (own != ownDefault) return own;
    return getConfigIntOr("FlowdexForwarder.max-buffered-bytes", kDefaultBufferBytes);
}

void RavlinForwarder::preStart() {
    BatchForwarder::preStart();
    SyslogTimers::logStateTimer.scheduleOnSelf();
}

void RavlinForwarder::receive(const syslog::v1::forwarder::ForwarderMessage& message) {
    if (getConfigIntOr("Ravlin.enable", 1) == 0) {
        logRoutine([] { return "Ravlin disabled in configuration"; });
        return;
    }
    accept(ActorRef(), message.SerializeAsString());
}

void RavlinForwarder::receive(int, const RavlinMsg& message) {
    if (message.msg_case() != RavlinMsg::kConfig || !m_newCluster) {
        unhandled();
        return;
    }
    const RavlinConfig& config = message.config();
    bool changed = false;
    if (config.host() != m_host) {
        m_host = config.host();
        changed = true;
    }
    if (config.token() != m_token) {
        m_token = config.token();
        changed = true;
    }
    if (!changed) return;
    if (webSocket()) {
        restartConnection("Syslog host changed; reconnecting wesocket to new host");
        return;
    }
    // A host that arrives after an attempt found none: frames may be waiting
    // in the buffer with no traffic left to start another attempt.
    if (state() == State::Idle && active() && !m_host.empty() && (bufferedFrames() > 0 || queued() > 0)) {
        std::mt19937 random(std::random_device{}());
        const int32_t low = getConfigIntOr("min-backoff-skew", 1000);
        const int32_t high = std::max(low, getConfigIntOr("max-backoff-skew", 5000));
        tellAfter(self(), SyslogTimers::connectWebsocket(),
                  std::uniform_int_distribution<int32_t>(low, high)(random), self());
    }
}

BatchForwarder::Target RavlinForwarder::connectionTarget() {
    Target target;
    std::string token;
    if (m_newCluster) {
        target.uri = m_host;
        token = m_token;
        const std::string hostOverride = getConfigStringOr("RavlinForwarder.host-override");
        if (!hostOverride.empty()) target.uri = hostOverride;
        const std::string tokenOverride = getConfigStringOr("RavlinForwarder.token-override");
        if (!tokenOverride.empty()) token = tokenOverride;
    } else {
        target.uri = getConfigStringOr("RavlinForwarder.host-url");
        token = getConfigStringOr("RavlinForwarder.token");
    }
    if (target.uri.empty()) return target;
    target.user = Auth::signedToken(token);
    target.headers.emplace_back("x-version", "v2");
    target.headers.emplace_back("x-agent-id", getConfigStringOr("agent-id"));
    target.headers.emplace_back("Kesto-Tenant-Domain-Prefix", getConfigStringOr("agent-domain-prefix"));
    return target;
}

void RavlinForwarder::logRetry(uint64_t delayMs, int64_t lastedSeconds, bool) {
    logRoutine([&] {
        return "Retrying connection in " + std::to_string(delayMs) + "ms, lasted for " +
               std::to_string(lastedSeconds) + " s";
    });
}

std::vector<std::pair<ActorRef, MessagePtr>> RavlinForwarder::frameReports(const Contributions& contributions,
                                                                           uint64_t, uint64_t) {
    // Called for each frame just before it is written or buffered; frames
    // the buffer no longer holds were flushed.
    while (m_bufferedRecords.size() > bufferedFrames()) m_bufferedRecords.pop_front();
    if (state() != State::Connected || !webSocket()) {
        uint64_t records = 0;
        for (const auto& [contributor, share] : contributions) records += share.records;
        m_bufferedRecords.push_back(records);
    }
    return {};
}

void RavlinForwarder::logEvent(Event event, uint64_t a, uint64_t) {
    switch (event) {
        case Event::EmptyBatch: logRoutine([] { return "Attempting to send an empty queue"; }); break;
        case Event::Connecting: logRoutine([] { return "Connecting websocket"; }); break;
        case Event::Overflow:
            m_droppedFrames += a;
            for (uint64_t i = 0; i < a && !m_bufferedRecords.empty(); ++i) {
                m_droppedRecords += m_bufferedRecords.front();
                m_bufferedRecords.pop_front();
            }
            break;
        default: break;
    }
}

void RavlinForwarder::receiveOtherTick(std::shared_ptr<Message const> const& message) {
    if (message != SyslogTimers::logStateTimer()) {
        BatchForwarder::receiveOtherTick(message);
        return;
    }
    if (getConfigIntOr("Ravlin.enable", 1) != 0) logReport();
    SyslogTimers::logStateTimer.scheduleOnSelf();
}

void RavlinForwarder::logReport() {
    std::string text = "--- Forwarder Report ---\n";
    text += std::string("Cluster: ") + (m_newCluster ? "New" : "Old") + "\n";
    text += std::string("Connection State: ") + (state() == State::Connected ? "Connected" : "Disconnected") + "\n";
    if (m_droppedFrames > 0) {
        text += "Dropped Frames: " + std::to_string(m_droppedFrames) + "\n";
        text += "Dropped Records: " + std::to_string(m_droppedRecords) + "\n";
    }
    logSyslog(text);
}
