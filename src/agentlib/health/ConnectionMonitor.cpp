#include "agentlib/health/ConnectionMonitor.h"

#include <exception>
#include <optional>

#include <Poco/Net/DNS.h>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/HealthMetricInterval.h"
#include "agentlib/core/Log.h"
#include "agentlib/health/HealthMessages.h"

namespace {

// The test passes once a pong comes back over the logged-in channel.
const HealthChannel::Settings kTestChannel{.socket = "agenthealth/connectiontestsocket",
                                           .notConfigured = "Connection test not configured: ",
                                           .webSocketName = "WebSocket_ConnectionMonitor",
                                           .loginWorkerName = "ConnectionMonitorAuthWorker",
                                           .pingIntervalKey = "ConnectionMonitor.ping-interval",
                                           .receiveTimeoutKey = "ConnectionMonitor.receive-timeout",
                                           .reportPongs = true};

} // namespace

Props ConnectionMonitor::props(std::shared_ptr<ActorCell> parent) {
    return Props([parent]() -> Actor* { return new ConnectionMonitor(parent); });
}

ConnectionMonitor::ConnectionMonitor(ActorRef parent)
    : m_channel(kTestChannel),
      m_parent(std::move(parent)),
      m_connectionResult(HealthMetric::RESULT_UNKNOWN),
      m_hostnameResult(HealthMetric::RESULT_UNKNOWN) {}

void ConnectionMonitor::preStart() {
    const uint32_t delay = m_backoff.uniformInt(config().getInt("ConnectionMonitor.min-backoff-skew"),
                                                config().getInt("ConnectionMonitor.max-backoff-skew"));
    tellAfter(self(), ConnectWebsocket(), delay, self());
    tell(self(), SendCachedMetrics(), self());
}

void ConnectionMonitor::postStop() {
    m_channel.release();
    m_parent.reset();
}

void ConnectionMonitor::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == ConnectWebsocket()) {
        const bool opened =
            m_channel.open([this](const Poco::URI& url) { m_resolved = resolveHostname(url.getHost()); });
        if (!opened) {
            tellAfter(self(), ConnectWebsocket(), config().getInt("ConnectionMonitor.interval-ms"), self());
        }
    } else if (message == SendCachedMetrics()) {
        sendCachedMetrics();
    } else {
        unhandled();
    }
}

bool ConnectionMonitor::resolveHostname(const std::string& host) {
    try {
        // The resolver may wait for seconds: the dispatcher may start another
        // thread for its other actors meanwhile.
        BlockingSection blocking;
        Poco::Net::DNS::hostByName(host, Poco::Net::DNS::DNS_HINT_AI_CANONNAME | Poco::Net::DNS::DNS_HINT_AI_ADDRCONFIG);
        return true;
    } catch (const Poco::Exception& error) {
        log(7, "Failed to resolve hostname " + host + ": " + error.displayText());
    } catch (const std::exception& error) {
        log(7, "Failed to resolve hostname " + host + ": " + error.what());
    }
    return false;
}

void ConnectionMonitor::receive(int, const TcpEvent& event) {
    switch (event.msg_case()) {
    case TcpEvent::kConnected:
        m_channel.connected();
        return;
    case TcpEvent::kReceived:
        received(event.received());
        return;
    case TcpEvent::kConnectionClosed:
        m_channel.close();
        return;
    default:
        unhandled();
    }
}

void ConnectionMonitor::received(const std::string& bytes) {
    const std::optional<HealthMsg> health = m_channel.read(bytes);
    if (health) tell(self(), healthMessage(*health), self());
}

void ConnectionMonitor::receive(const HealthMsg& message) {
    if (!message.has_auth()) {
        unhandled();
        return;
    }
    m_channel.forwardLogin(message.auth());
}

void ConnectionMonitor::receive(int, const PingMsg& message) {
    if (message.typ() != PingMsg::PING_RESPONSE) return;
    m_pongSeen = true;
    completeIfDone();
}

void ConnectionMonitor::receive(const agent::auth::v1::AuthMsg& message) {
    const HealthChannel::LoginResult result = m_channel.loginResult(message);
    if (result == HealthChannel::LoginResult::NotAResult) unhandled();
    if (result == HealthChannel::LoginResult::Accepted) completeIfDone();
}

void ConnectionMonitor::completeIfDone() {
    if (m_channel.loggedIn() && m_pongSeen) m_channel.close();
}

void ConnectionMonitor::terminated() {
    const ActorRef ended = sender();
    const bool loggedIn = m_channel.loggedIn();
    switch (m_channel.forget(ended)) {
    case HealthChannel::Part::LoginWorker:
        return;
    case HealthChannel::Part::WebSocket:
        testEnded(loggedIn);
        return;
    case HealthChannel::Part::Neither:
        break;
    }
    log(6, "Terminating due to unexpected termination of " + nameOf(ended));
    tell(self(), POISON_PILL, self());
}

void ConnectionMonitor::testEnded(bool loggedIn) {
    m_hostnameResult = m_resolved ? HealthMetric::RESULT_SUCCESS : HealthMetric::RESULT_FAILURE;
    m_connectionResult = loggedIn && m_pongSeen ? HealthMetric::RESULT_SUCCESS : HealthMetric::RESULT_FAILURE;
    m_resolved = m_pongSeen = false;
    tellAfter(self(), ConnectWebsocket(), config().getInt("ConnectionMonitor.interval-ms"), self());
}

void ConnectionMonitor::sendCachedMetrics() {
    if (logLevel() >= 7) {
        log(7, "Connection test result: connectionTest=" + resultName(m_connectionResult) +
                   " hostnameTest=" + resultName(m_hostnameResult));
    }
    tell(m_parent, healthMetricMessage(HealthMetric::CAN_RESOLVE_HOSTNAME, m_hostnameResult), self());
    tell(m_parent, healthMetricMessage(HealthMetric::CAN_CONNECT_WEBSOCKETS, m_connectionResult), self());
    tellAfter(self(), SendCachedMetrics(), healthMetricIntervalMs(), self());
}
