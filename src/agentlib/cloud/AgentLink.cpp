// The life of the cloud link: the WebSocket actor's creation and end, gate
// pings and the pong checks, connection statistics and reconnection.

#include <algorithm>
#include <ctime>

#include "agentlib/cloud/Agent.h"
#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/LinkDurations.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/Storage.h"
#include "agentlib/schemas/DebugString.h"

namespace {

// Values other parts of the process read (the watchdog, the agent-control
// channel) go to the process-wide configuration: the agent's own layer
// holds only its domain.
void setProcessValue(const std::string& key, const std::string& value) {
    try {
        Config::global().set(key, value);
    } catch (const std::exception& error) {
        if (logLevel() >= 4) log(4, "could not set " + key + ": " + error.what());
    }
}

}  // namespace

void Agent::startPinging() {
    if (m_pingEnabled) return;
    m_pingEnabled = true;
    if (m_selfPingScheduled) return;
    m_selfPingScheduled = true;
    if (!m_pingMessage) m_pingMessage = std::make_shared<MsgHelper>(AgentProtobuf::SEND_PING);
    tell(self(), m_pingMessage, self());
}

void Agent::sendPing() {
    if (config().getInt("Agent.association-debug") != 0 && logLevel() >= 6) log(6, m_association->toString());
    ACTOR_ASSERT(m_selfPingScheduled);
    m_selfPingScheduled = false;
    if (!m_pingEnabled || m_connected == 0) {
        m_pingEnabled = false;
        return;
    }
    if (m_pingInterval == 0) {
        m_pingInterval = config().getInt("ping.interval");
        m_pingMaxMissed = config().getInt("ping.max-missed");
        m_pingMaxLag = config().getInt("ping.max-lag");
    }
    if (m_pingAttempts < m_pingMaxMissed) {
        ACTOR_ASSERT(m_connected != 0);
        ++m_pingAttempts;
        if (m_pingAttempts > 1) {
            setStatus("connectionQuality", m_pingAttempts < m_pingMaxMissed / 3 ? "1" : "2");
            if (logLevel() >= 6) {
                log(6, "Sending ping(" + std::to_string(m_pingSequence) + "," + std::to_string(m_pingAttempts) + "," +
                           std::to_string(m_sequenceLag) + "," + std::to_string(m_attemptLag) + "," +
                           std::to_string(m_association->m_id.load()) + ") to cloud " + m_association->toString());
            }
        }
        auto ping = newMessage(0);
        ping->ctx.mutable_gate_session()->set_id(0);
        GatePingPong* p = ping->protocol.mutable_v1()->mutable_gate()->mutable_ping();
        p->set_sequence(m_pingSequence);
        p->set_attempt(m_pingAttempts);
        p->set_session(m_association->m_id.load());
        if (m_sequenceLag != 0 || m_attemptLag != 0) {
            p->set_sequence_lag(m_sequenceLag);
            p->set_attempt_lag(m_attemptLag);
        }
        m_lastPingSent = now();
        sendToCloud(ping);
        m_selfPingScheduled = true;
        tellAfter(self(), m_pingMessage, m_pingInterval, self());
        return;
    }
    log(3, "The cloud has failed to pong our ping " + std::to_string(m_pingAttempts) +
               " times in a row; restarting connection");
    m_pingEnabled = false;
    tellWebSocket(WebSocketControl::SHUTDOWN);
}

int32_t Agent::resetPingAttempts() {
    setStatus("connectionQuality", "0");
    const int32_t former = m_pingAttempts;
    if (m_pingAttempts > 0) {
        ++m_pingSequence;
        m_pingAttempts = 0;
    }
    return former;
}

void Agent::writePingWatchdog() {
    if (!isMainAgent()) return;
    setProcessValue("agent-ping-watchdog", std::to_string(m_pingSequence));
}

void Agent::handlePong(const Message& message, const GatePingPong* pong) {
    const int32_t S = m_pingSequence;
    const int32_t A = m_pingAttempts;
    if (pong == nullptr) {
        if (A == 0) return;
        if (A >= 2 && logLevel() >= 6) {
            log(6, "Received implicit pong from cloud; current(" + std::to_string(S) + "," + std::to_string(A) + ") " +
                       shortDebugString(message.protocol, 60));
        }
        resetPingAttempts();
        return;
    }
    const int32_t pS = pong->has_sequence() ? pong->sequence() : S;
    const int32_t pA = pong->has_attempt() ? pong->attempt() : A;
    m_lastPongReceived = now();
    writePingWatchdog();
    const int64_t session = m_association->m_id.load();
    if (pong->has_session() && pong->session() != session) {
        exitProcess("received pong with an incorrect session! pong-session=" +
                        std::to_string(static_cast<uint64_t>(pong->session())) +
                        " curr-session=" + std::to_string(session),
                    1);
    }
    if (pong->has_sequence() && pong->has_attempt()) {
        const int64_t d = pS != m_lastPongSequence ? int64_t(pS) - m_lastPongSequence : int64_t(pA) - m_lastPongAttempt;
        if (d <= 0) {
            exitProcess("received pong with out-of-order sequence/attempt! pong(" + std::to_string(pS) + "," +
                            std::to_string(pA) + ") <= curr(" + std::to_string(m_lastPongSequence) + "," +
                            std::to_string(m_lastPongAttempt) + ")",
                        1);
        }
    }
    if (pS > S) {
        exitProcess("received pong with out-of-bounds sequence! pong(" + std::to_string(pS) + ") > curr(" +
                        std::to_string(S) + ")",
                    1);
    }
    if (m_pingInterval == 0) {
        m_pingInterval = config().getInt("ping.interval");
        m_pingMaxMissed = config().getInt("ping.max-missed");
        m_pingMaxLag = config().getInt("ping.max-lag");
    }
    const int64_t D = int64_t(S) - pS;
    const uint64_t reach = static_cast<uint64_t>(static_cast<int64_t>(m_pingInterval)) * static_cast<uint64_t>(D + A);
    if (static_cast<uint64_t>(static_cast<int64_t>(m_pingMaxLag)) < reach) {
        exitProcess("received an old pong that indicates a round-trip that is too long! pong(" + std::to_string(pS) +
                        ") < curr(" + std::to_string(S) + ")",
                    1);
    }
    if (pong->has_sequence()) m_lastPongSequence = pong->sequence();
    if (pong->has_attempt()) m_lastPongAttempt = pong->attempt();
    if (pA == 1 && D == 0 && A == 1) {
        m_sequenceLag = 0;
        m_attemptLag = 0;
    } else if (pA == 1 && D == 1 && A == 0) {
        m_sequenceLag = 0;
        m_attemptLag = 0;
    } else if (pA == 1 && D == 1 && A > 0) {
        if (m_sequenceLag <= 0) {
            m_sequenceLag = 1;
            m_attemptLag = 0;
        }
    } else if (D == 0 && m_attemptLag < A - pA) {
        m_sequenceLag = 0;
        m_attemptLag = A - pA;
    } else if (D > m_sequenceLag) {
        m_sequenceLag = static_cast<int32_t>(D);
        m_attemptLag = 0;
    }
    if (A == 0) return;
    if (A >= 2 && logLevel() >= 6) {
        log(6, "Received pong(" + std::to_string(pS) + "," + std::to_string(pA) + ") from cloud; current(" +
                   std::to_string(S) + "," + std::to_string(A) + ")");
    }
    resetPingAttempts();
}

void Agent::createWebSocket() {
    if (m_webSocketActor) {
        log(3, "createWebSocket attempted when m_webSocketActor " + nameOf(m_webSocketActor) + " already exists");
        return;
    }
    if (!m_wantWebSocket) {
        log(3, "createWebSocket attempted when m_wantWebSocket is false!");
        retryWebSocket(false, false);
        return;
    }
    if (m_stoppingWebSocket) {
        // Two links must never share the association's frames.
        m_createAfterStop = true;
        return;
    }
    m_pingEnabled = false;
    std::string agentId;
    if (m_agentIdStorage != nullptr) m_agentIdStorage->tryGetString("agent-id", agentId);
    std::string parentName;
    std::string parentUuid;
    if (isMainAgent()) {
        setProcessValue("agent-id", agentId);
    } else {
        parentName = m_domainInfo->parent();
        parentUuid = m_domainInfo->parent_uuid();
    }
    m_webSocketActor = actorOf(ActorProps::webSocket(m_tenantUrl, m_domainInfo->secret(), parentName, parentUuid,
                                                     agentId, m_association),
                               "WebSocket");
    watch(m_webSocketActor);
    auto check = std::make_shared<MsgHelper>(AgentProtobuf::CHECK_OLD_ACTORS);
    check->agent().set_cookie(nameOf(m_webSocketActor));
    tellAfter(self(), check, config().getInt("old-actors-delay"), self());
}

void Agent::stopWebSocket() {
    m_wantWebSocket = false;
    if (!m_webSocketActor) return;
    // Its end only clears the way for the next one: no statistics, no
    // status reset and no retry follow; the caller decides what comes next.
    m_stoppingWebSocket = m_webSocketActor;
    tell(m_webSocketActor, POISON_PILL, self());
    m_webSocketActor.reset();
    clearLinkTimes();
    checkOldActors(true);
}

void Agent::retryWebSocket(bool now, bool backoff) {
    ACTOR_ASSERT(!now || !backoff);
    auto retry = std::make_shared<MsgHelper>(AgentProtobuf::RETRY_WEBSOCKET);
    if (now) {
        tell(self(), retry, self());
        return;
    }
    int64_t delay = config().getInt("retry-websocket.interval");
    if (backoff) {
        delay = static_cast<int64_t>(m_backoff.next());
        log(6, "short-lived connection! backoff interval: " + std::to_string(delay) + " ms");
    }
    tellAfter(self(), retry, delay, self());
}

void Agent::retryWebSocketAfter(int64_t delayMs) {
    auto retry = std::make_shared<MsgHelper>(AgentProtobuf::RETRY_WEBSOCKET);
    if (delayMs <= 0) {
        tell(self(), retry, self());
    } else {
        tellAfter(self(), retry, delayMs, self());
    }
}

void Agent::readRetryConfig() {
    m_backoff.init(config().getInt("max-retries"), static_cast<uint64_t>(config().getInt("retry-websocket.interval")),
                   static_cast<uint64_t>(config().getInt("quick-disconnect-max-backoff")));
}

void Agent::connected() {
    m_connected = now();
    ACTOR_ASSERT(m_connected != 0);
    sendAgentState(AgentState::CONNECTED);
}

void Agent::disconnected() {
    m_suspended = true;
    m_disconnectNotified = true;
    tell(m_webSocketActor, POISON_PILL, self());
}

void Agent::webSocketEnded() {
    checkOldActors(true);
    m_webSocketActor.reset();
    if (!m_disconnectNotified) {
        log(3, "websocket actor terminated unexpectedly");
        newAssociation(0);
        m_suspended = true;
    }
    m_disconnectNotified = false;
    websocketDisconnected();
}

void Agent::clearLinkTimes() {
    m_connected = 0;
    m_lastPingSent = 0;
    m_lastPongReceived = 0;
    m_lastCloudSent = 0;
    m_lastCloudReceived = 0;
}

void Agent::websocketDisconnected() {
    ACTOR_ASSERT(m_suspended);
    const int64_t t = now();
    ACTOR_ASSERT(t != 0);
    const int64_t c = m_connected == 0 ? -1 : t - m_connected;
    const int64_t d = secondsSince(m_connected, t);
    ++m_connCount;
    m_connTotalSeconds += static_cast<double>(d);
    const double mean = m_connTotalSeconds / m_connCount;
    if (m_connCount > 20) {
        m_connCount = 10;
        m_connTotalSeconds = 10 * mean;
    }
    if (d != 0) {
        m_connMinSeconds = std::min(m_connMinSeconds, static_cast<double>(d));
        m_connMaxSeconds = std::max(m_connMaxSeconds, static_cast<double>(d));
    }
    // Before any measured connection the minimum still holds its start value.
    const std::string minimum = m_connMaxSeconds == 0 ? "(none)" : formatDuration(m_connMinSeconds);
    log(6, "websocket disconnected! connection time=" + formatSince(m_connected, t) +
               " connection stats=" + minimum + "/" + formatDuration(mean) + "/" + formatDuration(m_connMaxSeconds) +
               "[" + std::to_string(m_connCount) + "]" + " last ping sent=" + formatSince(m_lastPingSent, t) +
               " last pong received=" + formatSince(m_lastPongReceived, t) +
               " last cloud sent=" + formatSince(m_lastCloudSent, t) +
               " last cloud received=" + formatSince(m_lastCloudReceived, t) +
               " sequence state=" + m_association->toString());
    clearLinkTimes();
    setStatus("approvalState", "0");
    setStatus("connectionState", "0");
    setStatus("connectionQuality", "0");
    sendAgentState(AgentState::DISCONNECTED);
    if (!m_wantWebSocket) return;
    if (c >= config().getInt("websocket-connection-time.minimum")) {
        readRetryConfig();
        retryWebSocket(true, false);
    } else {
        retryWebSocket(false, true);
    }
}
