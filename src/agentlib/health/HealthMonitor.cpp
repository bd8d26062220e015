#include "agentlib/health/HealthMonitor.h"

#include <limits>
#include <optional>

#include <Poco/Timestamp.h>

#include "agentlib/cloud/HealthChallengeRespWorker.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/HealthMetricInterval.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/core/PowerEvents.h"
#include "agentlib/health/ConnectionMonitor.h"
#include "agentlib/health/FileSystemMonitor.h"
#include "agentlib/health/HealthChannelUrl.h"
#include "agentlib/health/HealthMessages.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"

namespace {

constexpr int64_t kNotConnected = std::numeric_limits<int64_t>::max();
// Metric types the report has fields for, or keeps in its cache: 1 to 12.
constexpr int kMetricTypes = 13;

int64_t nowMicros() { return Poco::Timestamp().epochMicroseconds(); }

} // namespace

const MessagePtr HealthMonitor::ConnectWebsocket = std::make_shared<SingletonMessage>("ConnectWebsocket");
const MessagePtr HealthMonitor::UploadHealthReport = std::make_shared<SingletonMessage>("UploadHealthReport");

Props HealthMonitor::props() {
    return Props([]() -> Actor* { return new HealthMonitor(); });
}

HealthMonitor::HealthMonitor() : m_connectTime(kNotConnected) {}

void HealthMonitor::preStart() {
    if (getConfigIntOr("ConnectionMonitor.disable", 0) == 0) {
        m_connectionMonitor = actorOf(ConnectionMonitor::props(self()), "ConnectionMonitor");
        watch(m_connectionMonitor);
    }
    if (getConfigIntOr("FileSystemMonitor.disable", 0) == 0) {
        m_fileSystemMonitor = actorOf(FileSystemMonitor::props(self()), "FileSystemMonitor");
        watch(m_fileSystemMonitor);
    }
    resetBackoff();
    tellAfter(self(), ConnectWebsocket, m_backoff.skew(), self());
    tellAfter(self(), UploadHealthReport, healthReportPeriodMs(), self());
}

void HealthMonitor::postStop() {
    m_webSocket.reset();
    m_authWorker.reset();
    m_connectionMonitor.reset();
    m_fileSystemMonitor.reset();
}

void HealthMonitor::resetBackoff() {
    m_backoff.init(config().getInt("max-retries"), static_cast<uint64_t>(config().getInt("min-backoff-interval")),
                   static_cast<uint64_t>(config().getInt("max-backoff-interval")));
}

bool HealthMonitor::tryConnect() {
    if (m_webSocket) {
        log(3, "tryConnect attempted when m_webSocket " + nameOf(m_webSocket) + " already exists");
        return false;
    }
    // A setting the installer writes may be missing: an attempt that fails
    // and is tried again later, not the end of the process.
    const std::optional<Poco::URI> url =
        configuredHealthChannelUrl("agenthealth/healthsocket", "Health channel not configured: ");
    if (!url) return false;
    m_webSocket = actorOf(ActorProps::baseWebSocket(healthChannelRequest(*url), "", "",
                                                    config().getInt("WebSocket.ping-interval"),
                                                    config().getInt("websocket.receive-timeout"), false, true, ""),
                          "WebSocket_HealthMonitor");
    watch(m_webSocket);
    return true;
}

void HealthMonitor::retry(const std::string& why) {
    const uint64_t delay = m_backoff.next();
    log(6, "Retrying connection in " + std::to_string(delay) + "ms, " + why);
    tellAfter(self(), ConnectWebsocket, static_cast<int64_t>(delay), self());
}

void HealthMonitor::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == ConnectWebsocket) {
        if (!tryConnect()) retry("websocket not created");
    } else if (message == UploadHealthReport) {
        sendHealthReport();
        tellAfter(self(), UploadHealthReport, healthReportPeriodMs(), self());
    } else {
        unhandled();
    }
}

void HealthMonitor::receive(int, const TcpEvent& event) {
    switch (event.msg_case()) {
    case TcpEvent::kConnected:
        connected();
        return;
    case TcpEvent::kReceived:
        received(event.received());
        return;
    case TcpEvent::kConnectionClosed:
        return;
    default:
        unhandled();
    }
}

void HealthMonitor::connected() {
    if (!m_authWorker) {
        m_authWorker = actorOf(Auth::HealthChallengeRespWorker::props(m_webSocket, tenantSecret()), "HealthAuthWorker");
        watch(m_authWorker);
    } else {
        log(3, "Auth worker already exists at connection start!");
    }
    tell(m_webSocket, registerCommand(), self());
    m_connectTime = nowMicros();
}

void HealthMonitor::received(const std::string& bytes) {
    // The receiver delivers the next frame only once this one is acknowledged.
    sendAckNow(currentMessage());
    HealthMsg health;
    if (!parseSingleDelimited(bytes, health)) {
        log(7, "Failed to deserialize health message!");
        return;
    }
    // The endpoint has no say in the values the agent reports about itself.
    if (health.has_health_metric()) {
        log(7, "Ignored a health metric from the health endpoint");
        return;
    }
    tell(self(), healthMessage(health), self());
}

void HealthMonitor::receive(const HealthMsg& message) {
    switch (message.msg_case()) {
    case HealthMsg::kHealthMetric: {
        const int type = static_cast<int>(message.health_metric().type());
        if (type > 0 && type < kMetricTypes) m_metrics[type] = message.health_metric();
        return;
    }
    case HealthMsg::kAuth: {
        auto forward = socketCommand();
        *forward->protocol.mutable_v1()->mutable_auth() = message.auth();
        tell(m_authWorker, std::move(forward), self());
        return;
    }
    default:
        unhandled();
    }
}

void HealthMonitor::receive(const agent::auth::v1::AuthMsg& message) {
    if (!message.has_rfc6287_challenge_result()) {
        unhandled();
        return;
    }
    if (message.rfc6287_challenge_result().result() == agent::auth::v1::AuthRFC6287Result::SUCCESS) {
        m_authenticated = true;
        return;
    }
    m_authenticated = false;
    tell(m_webSocket, POISON_PILL, self());
}

bool HealthMonitor::fillHealthReport(HealthMsg& message) const {
    HealthReport* report = message.mutable_health_report();
    const int64_t now = nowMicros();
    report->mutable_agent_timestamp()->set_seconds(now / 1000000);
    report->mutable_agent_timestamp()->set_nanos(static_cast<int32_t>(now % 1000000) * 1000);
    report->clear_server_timestamp();
    const std::string agentId = getConfigStringOr("agent-id");
    if (agentId.empty()) {
        log(7, "Could not get agent-id for health report");
        return false;
    }
    const std::string prefix = getConfigStringOr("agent-domain-prefix");
    if (prefix.empty()) {
        log(7, "Could not get agent-domain-prefix for health report");
        return false;
    }
    HealthReportTags* tags = report->mutable_tags();
    tags->set_agent_uuid(agentId);
    tags->set_agent_version(agentVersion());
    tags->set_agent_arch(releaseTarget());
    tags->set_agent_domain_prefix(prefix);

    int64_t values[kMetricTypes];
    for (int type = 0; type < kMetricTypes; ++type) {
        const auto cached = m_metrics.find(type);
        values[type] = cached == m_metrics.end() ? int64_t{HealthMetric::RESULT_UNINTIALIZED}
                                               : reportValue(cached->second.value());
    }
    report->set_disk_reserve_size_bytes(values[HealthMetric::DISK_RESERVE_SIZE_BYTES]);
    report->set_can_connect_websockets(values[HealthMetric::CAN_CONNECT_WEBSOCKETS]);
    report->set_disk_reserve_used_bytes(values[HealthMetric::DISK_RESERVE_USED_BYTES]);
    report->set_primary_agent_connected(values[HealthMetric::PRIMARY_AGENT_CONNECTED]);
    report->set_can_write_files(values[HealthMetric::CAN_WRITE_FILES]);
    report->set_can_resolve_hostname(values[HealthMetric::CAN_RESOLVE_HOSTNAME]);
    report->set_system_uptime_secs(static_cast<int64_t>(uptimeSeconds()));
    report->set_system_suspend_count(static_cast<int64_t>(powerEventCount(PowerEventKind::Suspend)));
    report->set_system_resume_count(static_cast<int64_t>(powerEventCount(PowerEventKind::Resume)));
    report->set_agent_service_failures(getConfigIntOr("agent-service-error-count", 0));
    report->set_watchdog_service_failures(getConfigIntOr("watchdog-service-error-count", 0));
    return true;
}

void HealthMonitor::sendHealthReport() {
    if (!m_authenticated || m_metrics.empty()) return;
    HealthMsg message;
    if (!fillHealthReport(message)) return;
    std::string bytes;
    serializeDelimited(message, bytes);
    m_metrics.clear();
    tell(m_webSocket, writeCommand(std::move(bytes)), self());
}

void HealthMonitor::terminated() {
    const ActorRef ended = sender();
    if (ended && ended == m_authWorker) {
        m_authWorker.reset();
        return;
    }
    if (ended && ended == m_webSocket) {
        m_webSocket.reset();
        m_authenticated = false;
        const int64_t now = nowMicros();
        const int64_t lasted = m_connectTime < now ? (now - m_connectTime) / 1000000 : 0;
        m_connectTime = kNotConnected;
        if (lasted < config().getInt("websocket-connection-time.minimum")) {
            const uint64_t delay = m_backoff.next();
            log(6, "Retrying connection in " + std::to_string(delay) + "ms, lasted for " + std::to_string(lasted) +
                       "s");
            tellAfter(self(), ConnectWebsocket, static_cast<int64_t>(delay), self());
        } else {
            resetBackoff();
            tell(self(), ConnectWebsocket, self());
        }
        return;
    }
    log(6, "terminating due to termination of " + nameOf(ended));
    tell(self(), POISON_PILL, self());
}
