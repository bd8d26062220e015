#include "agentlib/health/HealthMonitor.h"

#include <limits>
#include <optional>

#include <Poco/Timestamp.h>

#include "agentlib/codec/Codec.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/HealthMetricInterval.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/core/PowerEvents.h"
#include "agentlib/health/ConnectionMonitor.h"
#include "agentlib/health/FileSystemMonitor.h"
#include "agentlib/health/HealthMessages.h"

namespace {

constexpr int64_t kNotConnected = std::numeric_limits<int64_t>::max();
// Metric types the report has fields for, or keeps in its cache: 1 to 12.
constexpr int kMetricTypes = 13;

int64_t nowMicros() { return Poco::Timestamp().epochMicroseconds(); }

const HealthChannel::Settings kReportChannel{
    .socket = "agenthealth/healthsocket", .notConfigured = "Health channel not configured: ",
    .webSocketName = "WebSocket_HealthMonitor", .loginWorkerName = "HealthAuthWorker",
    .pingIntervalKey = "WebSocket.ping-interval", .receiveTimeoutKey = "websocket.receive-timeout", .verbose = true};

} // namespace

Props HealthMonitor::props() {
    return Props([]() -> Actor* { return new HealthMonitor(); });
}

HealthMonitor::HealthMonitor() : m_channel(kReportChannel), m_connectTime(kNotConnected) {}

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
    tellAfter(self(), ConnectWebsocket(), m_backoff.skew(), self());
    tellAfter(self(), UploadHealthReport(), healthReportPeriodMs(), self());
}

void HealthMonitor::postStop() {
    m_channel.release();
    m_connectionMonitor.reset();
    m_fileSystemMonitor.reset();
}

void HealthMonitor::resetBackoff() {
    m_backoff.init(config().getInt("max-retries"), static_cast<uint64_t>(config().getInt("min-backoff-interval")),
                   static_cast<uint64_t>(config().getInt("max-backoff-interval")));
}

void HealthMonitor::retry(const std::string& why) {
    const uint64_t delay = m_backoff.next();
    log(6, "Retrying connection in " + std::to_string(delay) + "ms, " + why);
    tellAfter(self(), ConnectWebsocket(), static_cast<int64_t>(delay), self());
}

void HealthMonitor::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == ConnectWebsocket()) {
        if (!m_channel.open()) retry("websocket not created");
    } else if (message == UploadHealthReport()) {
        sendHealthReport();
        tellAfter(self(), UploadHealthReport(), healthReportPeriodMs(), self());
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
    m_channel.connected();
    m_connectTime = nowMicros();
}

void HealthMonitor::received(const std::string& bytes) {
    const std::optional<HealthMsg> health = m_channel.read(bytes);
    if (!health) return;
    // The endpoint has no say in the values the agent reports about itself.
    if (health->has_health_metric()) {
        log(7, "Ignored a health metric from the health endpoint");
        return;
    }
    tell(self(), healthMessage(*health), self());
}

void HealthMonitor::receive(const HealthMsg& message) {
    switch (message.msg_case()) {
    case HealthMsg::kHealthMetric: {
        const int type = static_cast<int>(message.health_metric().type());
        if (type > 0 && type < kMetricTypes) m_metrics[type] = message.health_metric();
        return;
    }
    case HealthMsg::kAuth:
        m_channel.forwardLogin(message.auth());
        return;
    default:
        unhandled();
    }
}

void HealthMonitor::receive(const agent::auth::v1::AuthMsg& message) {
    if (m_channel.loginResult(message) == HealthChannel::LoginResult::NotAResult) unhandled();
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
    if (!m_channel.loggedIn() || m_metrics.empty()) return;
    HealthMsg message;
    if (!fillHealthReport(message)) return;
    std::string bytes;
    serializeDelimited(message, bytes);
    m_metrics.clear();
    m_channel.write(std::move(bytes));
}

void HealthMonitor::terminated() {
    const ActorRef ended = sender();
    switch (m_channel.forget(ended)) {
    case HealthChannel::Part::LoginWorker:
        return;
    case HealthChannel::Part::WebSocket:
        channelEnded();
        return;
    case HealthChannel::Part::Neither:
        break;
    }
    log(6, "terminating due to termination of " + nameOf(ended));
    tell(self(), POISON_PILL, self());
}

// A channel that lasted long enough starts over at once with a fresh
// back-off; a short one is tried again after the next back-off step.
void HealthMonitor::channelEnded() {
    const int64_t now = nowMicros();
    const int64_t lasted = m_connectTime < now ? (now - m_connectTime) / 1000000 : 0;
    m_connectTime = kNotConnected;
    if (lasted < config().getInt("websocket-connection-time.minimum")) {
        retry("lasted for " + std::to_string(lasted) + "s");
    } else {
        resetBackoff();
        tell(self(), ConnectWebsocket(), self());
    }
}
