#include "agentlib/health/ConnectionMonitor.h"

#include <exception>
#include <optional>

#include <Poco/Net/DNS.h>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/cloud/HealthChallengeRespWorker.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/HealthMetricInterval.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/health/HealthChannelUrl.h"
#include "agentlib/health/HealthMessages.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/runtime_services/ActorProps.h"

const MessagePtr ConnectionMonitor::ConnectWebsocket = std::make_shared<SingletonMessage>("ConnectWebsocket");
const MessagePtr ConnectionMonitor::SendCachedMetrics = std::make_shared<SingletonMessage>("SendCachedMetrics");

Props ConnectionMonitor::props(std::shared_ptr<ActorCell> parent) {
    return Props([parent]() -> Actor* { return new ConnectionMonitor(parent); });
}

ConnectionMonitor::ConnectionMonitor(ActorRef parent)
    : m_parent(std::move(parent)),
      m_connectionResult(HealthMetric::RESULT_UNKNOWN),
      m_hostnameResult(HealthMetric::RESULT_UNKNOWN) {}

void ConnectionMonitor::preStart() {
    const uint32_t delay = m_backoff.uniformInt(config().getInt("ConnectionMonitor.min-backoff-skew"),
                                                config().getInt("ConnectionMonitor.max-backoff-skew"));
    tellAfter(self(), ConnectWebsocket, delay, self());
    tell(self(), SendCachedMetrics, self());
}

void ConnectionMonitor::postStop() {
    m_webSocket.reset();
    m_authWorker.reset();
    m_parent.reset();
}

void ConnectionMonitor::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == ConnectWebsocket) {
        if (!tryConnect()) {
            tellAfter(self(), ConnectWebsocket, config().getInt("ConnectionMonitor.interval-ms"), self());
        }
    } else if (message == SendCachedMetrics) {
        sendCachedMetrics();
    } else {
        unhandled();
    }
}

bool ConnectionMonitor::tryConnect() {
    if (m_webSocket) {
        log(3, "tryConnect attempted when m_webSocket " + nameOf(m_webSocket) + " already exists");
        return false;
    }
    const std::optional<Poco::URI> url =
        configuredHealthChannelUrl("agenthealth/connectiontestsocket", "Connection test not configured: ");
    if (!url) return false;
    m_resolved = resolveHostname(url->getHost());
    m_webSocket = actorOf(ActorProps::baseWebSocket(healthChannelRequest(*url), "", "",
                                                    config().getInt("ConnectionMonitor.ping-interval"),
                                                    config().getInt("ConnectionMonitor.receive-timeout"), true, false,
                                                    ""),
                          "WebSocket_ConnectionMonitor");
    watch(m_webSocket);
    return true;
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
        connected();
        return;
    case TcpEvent::kReceived:
        received(event.received());
        return;
    case TcpEvent::kConnectionClosed:
        tell(m_webSocket, POISON_PILL, self());
        return;
    default:
        unhandled();
    }
}

void ConnectionMonitor::connected() {
    if (!m_authWorker) {
        m_authWorker =
            actorOf(Auth::HealthChallengeRespWorker::props(m_webSocket, tenantSecret()), "ConnectionMonitorAuthWorker");
        watch(m_authWorker);
    } else {
        log(3, "Auth worker already exists at connection start!");
    }
    tell(m_webSocket, registerCommand(), self());
}

void ConnectionMonitor::received(const std::string& bytes) {
    sendAckNow(currentMessage());
    HealthMsg health;
    if (!parseSingleDelimited(bytes, health)) {
        log(7, "Failed to deserialize health message!");
        return;
    }
    tell(self(), healthMessage(health), self());
}

void ConnectionMonitor::receive(const HealthMsg& message) {
    if (!message.has_auth()) {
        unhandled();
        return;
    }
    auto forward = socketCommand();
    *forward->protocol.mutable_v1()->mutable_auth() = message.auth();
    tell(m_authWorker, std::move(forward), self());
}

void ConnectionMonitor::receive(int, const PingMsg& message) {
    if (message.typ() != PingMsg::PING_RESPONSE) return;
    m_pongSeen = true;
    completeIfDone();
}

void ConnectionMonitor::receive(const agent::auth::v1::AuthMsg& message) {
    if (!message.has_rfc6287_challenge_result()) {
        unhandled();
        return;
    }
    if (message.rfc6287_challenge_result().result() == agent::auth::v1::AuthRFC6287Result::SUCCESS) {
        m_authenticated = true;
        completeIfDone();
        return;
    }
    m_authenticated = false;
    tell(m_webSocket, POISON_PILL, self());
}

void ConnectionMonitor::completeIfDone() {
    if (m_authenticated && m_pongSeen) tell(m_webSocket, POISON_PILL, self());
}

void ConnectionMonitor::terminated() {
    const ActorRef ended = sender();
    if (ended && ended == m_authWorker) {
        m_authWorker.reset();
        return;
    }
    if (ended && ended == m_webSocket) {
        m_webSocket.reset();
        m_hostnameResult = m_resolved ? HealthMetric::RESULT_SUCCESS : HealthMetric::RESULT_FAILURE;
        m_connectionResult =
            m_authenticated && m_pongSeen ? HealthMetric::RESULT_SUCCESS : HealthMetric::RESULT_FAILURE;
        m_resolved = m_authenticated = m_pongSeen = false;
        tellAfter(self(), ConnectWebsocket, config().getInt("ConnectionMonitor.interval-ms"), self());
        return;
    }
    log(6, "Terminating due to unexpected termination of " + nameOf(ended));
    tell(self(), POISON_PILL, self());
}

void ConnectionMonitor::sendCachedMetrics() {
    if (logLevel() >= 7) {
        log(7, "Connection test result: connectionTest=" + resultName(m_connectionResult) +
                   " hostnameTest=" + resultName(m_hostnameResult));
    }
    tell(m_parent, healthMetricMessage(HealthMetric::CAN_RESOLVE_HOSTNAME, m_hostnameResult), self());
    tell(m_parent, healthMetricMessage(HealthMetric::CAN_CONNECT_WEBSOCKETS, m_connectionResult), self());
    tellAfter(self(), SendCachedMetrics, healthMetricIntervalMs(), self());
}
