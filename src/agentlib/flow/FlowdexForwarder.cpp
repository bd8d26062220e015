#include "agentlib/flow/FlowdexForwarder.h"

#include "agent/v1/flowdex.pb.h"
#include "agentlib/cloud/Authentication.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/flow/FlowLog.h"
#include "agentlib/flow/FlowTimers.h"

Props FlowdexForwarder::props(bool newCluster) {
    return Props([newCluster]() -> Actor* { return new FlowdexForwarder(newCluster); });
}

FlowdexForwarder::FlowdexForwarder(bool newCluster)
    : BatchForwarder(Settings{"FlowdexForwarder", "FlowdexForwarder.max-buffered-bytes", "WebSocket_Flowdex",
                              FlowTimers::doSendFlows(), FlowTimers::connectWebsocket(),
                              FlowTimers::forwarderTimeout()}),
      m_newCluster(newCluster) {}

void FlowdexForwarder::receive(const FlowRaw& flow) { accept(sender(), flow.SerializeAsString()); }

void FlowdexForwarder::receive(int, const FlowdexMsg& message) {
    if (message.msg_case() != FlowdexMsg::kConfig) {
        unhandled();
        return;
    }
    const FlowdexConfig& config = message.config();
    m_token = m_newCluster ? config.new_token() : config.token();
    const std::string& host = m_newCluster ? config.new_host() : config.host();
    if (host != m_host) {
        m_host = host;
        restartConnection("Flowdex host changed; reconnecting wesocket to new host");
    }
    ActorRef client = sender();
    if (client) {
        m_clients.insert(client);
        watch(client);
    }
}

BatchForwarder::Target FlowdexForwarder::connectionTarget() {
    Target target;
    target.uri = m_host;
    std::string token = m_token;
    if (m_newCluster) {
        std::string host = getConfigStringOr("FlowdexForwarder.host-override");
        if (!host.empty()) target.uri = host;
        std::string tokenOverride = getConfigStringOr("FlowdexForwarder.token-override");
        if (!tokenOverride.empty()) token = tokenOverride;
    }
    if (target.uri.empty()) return target;
    target.user = Auth::signedToken(token);
    target.headers.emplace_back("Kesto-Tenant-Domain-Prefix", getConfigStringOr("agent-domain-prefix"));
    return target;
}

// Each contributor's share of the compressed bytes follows its share of the
// record bytes; the length prefixes count in the frame but in no share.
std::vector<std::pair<ActorRef, MessagePtr>> FlowdexForwarder::frameReports(const Contributions& contributions,
                                                                            uint64_t compressedBytes,
                                                                            uint64_t uncompressedBytes) {
    std::vector<std::pair<ActorRef, MessagePtr>> reports;
    const double ratio = uncompressedBytes > 0 ? double(compressedBytes) / double(uncompressedBytes) : 0.0;
    for (const auto& [collector, share] : contributions) {
        if (!collector) continue;
        auto message = newMessage(Message::kInternalId);
        auto* egress = message->protocol.mutable_v1()->mutable_internal()->mutable_fx_egress();
        egress->set_uncompressed_bytes_sent(share.bytes);
        egress->set_packets_sent(share.records);
        egress->set_compressed_bytes_sent(static_cast<uint64_t>(double(share.bytes) * ratio));
        reports.emplace_back(collector, message);
    }
    return reports;
}

void FlowdexForwarder::logRetry(uint64_t delayMs, int64_t, bool neverConnected) {
    log(6, std::string(neverConnected ? "Failed to connect, retrying in " : "Short lived connection, retrying in ") +
               std::to_string(delayMs) + " ms");
}

void FlowdexForwarder::logEvent(Event event, uint64_t a, uint64_t b) {
    if (event == Event::EmptyBatch || event == Event::Connecting) return;
    const int level = flowDiagnosticLevel();
    if (logLevel() < level) return;
    switch (event) {
        case Event::QueueFull:
            log(level, "Flow queue is full; attempting to send flow datagrams immediately.");
            break;
        case Event::Writing:
            log(level, "Writing " + std::to_string(a) + " bytes to WebSocket");
            break;
        case Event::Buffering:
            log(level, "Buffering " + std::to_string(a) + " bytes");
            break;
        case Event::Overflow:
            log(level, "Buffer overflow; dropping " + std::to_string(a) + " frames; " + std::to_string(b) + " bytes");
            break;
        default:
            break;
    }
}

void FlowdexForwarder::terminatedOther() {
    if (m_clients.erase(sender()) > 0) return;
    BatchForwarder::terminatedOther();
}
