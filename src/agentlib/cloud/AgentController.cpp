#include "agentlib/cloud/AgentController.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/cloud/AgentControlUrl.h"
#include "agentlib/cloud/RoutedAgentChallengeRespWorker.h"
#include "agentlib/cloud/StorageChangeTick.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/core/Storage.h"
#include "agentlib/core/StorageVolatile.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/net/SessionMessages.h"

namespace {

constexpr int64_t kNotConnected = std::numeric_limits<int64_t>::max();

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An internal message of no session, as the WebSocket actor expects its commands.
std::shared_ptr<Message> socketCommand() {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    return message;
}

std::string readOptional(Storage& storage, const std::string& key) {
    std::string value;
    try {
        if (!storage.tryGetString(key, value)) return "";
    } catch (const std::exception&) {
        return "";
    }
    return value;
}

} // namespace

Props AgentController::props(GlobalWorkers const& workers, std::shared_ptr<DomainInfo const> domainInfo,
                             Storage* agentIdStorage) {
    return Props([workers, domainInfo, agentIdStorage]() -> Actor* {
        return new AgentController(workers, domainInfo, agentIdStorage);
    });
}

AgentController::AgentController(GlobalWorkers workers, std::shared_ptr<DomainInfo const> domainInfo,
                                 Storage* agentIdStorage)
    : m_globalWorkers(std::move(workers)),
      m_backoff(static_cast<uint32_t>(nowMicros() * 1000)),
      m_agentIdStorage(agentIdStorage),
      m_domainInfo(std::move(domainInfo)),
      m_connectedAt(kNotConnected) {}

std::string AgentController::domain() const { return m_domainInfo->domain(); }

void AgentController::preStart() {
    ActorRef snmpWorker = m_globalWorkers.snmpWorker;
    if (simulatedBehavior()) {
        auto layer = std::make_shared<StorageVolatile>();
        layer->set("domain-prefix", domain());
        cell()->config().addStorage(layer);
        snmpWorker = actorOf(ActorProps::domainSnmpWorker(), "AgentControl_DomainSnmpWorker_" + domain());
    }
    const Props snmpService = ActorProps::snmpService(snmpWorker);
    m_snmpService = m_globalWorkers.serviceDispatcher
                        ? actorOf(snmpService, "AgentControl_SnmpService", m_globalWorkers.serviceDispatcher)
                        : actorOf(snmpService, "AgentControl_SnmpService");
    watch(m_snmpService);
    m_httpService = createHttpService();
    initBackoff();
    tellAfter(self(), ConnectWebsocket(), m_backoff.skew(), self());
}

void AgentController::postStop() {
    // A holder of this actor's reference must not keep the ended channel's
    // socket open through it.
    if (m_agentIdTick) m_agentIdTick->cancel();
    m_webSocket.reset();
    m_authWorker.reset();
    m_httpService.reset();
    m_snmpService.reset();
    m_retiredAuthWorkers.clear();
}

ActorRef AgentController::createHttpService() {
    const Props httpService = ActorProps::httpService();
    ActorRef service = m_globalWorkers.serviceDispatcher
                           ? actorOf(httpService, "AgentControl_HttpService", m_globalWorkers.serviceDispatcher)
                           : actorOf(httpService, "AgentControl_HttpService");
    watch(service);
    return service;
}

void AgentController::initBackoff() {
    m_backoff.init(config().getInt("max-retries"), static_cast<uint64_t>(config().getInt("min-backoff-interval")),
                   static_cast<uint64_t>(config().getInt("max-backoff-interval")));
}

std::string AgentController::readAgentId() {
    std::string id = m_agentIdStorage ? readOptional(*m_agentIdStorage, "agent-id") : "";
    if (!id.empty() || m_domainInfo->has_parent()) return id;
    return readOptional(config(), "agent-id");
}

bool AgentController::tryConnect() {
    if (m_webSocket) {
        log(3, "tryConnect attempted when m_webSocket " + nameOf(m_webSocket) + " already exists");
        return false;
    }
    const uint64_t changesBeforeRead = Storage::changeCount();
    m_agentId = readAgentId();
    if (m_agentId.empty()) return false;
    if (!m_pollingAgentId) {
        m_pollingAgentId = true;
        // The CheckAgentId chain: the timer looks every period and tells the
        // check only when a storage changed since, so a link at rest is not
        // woken every second to find the same id.
        m_agentIdTick = StorageChangeTick::start(self(), CheckAgentId(),
                                                 config().getInt("AgentControl.poll-agent-id-ms"), changesBeforeRead);
    }
    const std::string overrideUrl = getConfigStringOr("AgentControl.override-url");
    const std::string baseUrl = overrideUrl.empty() ? config().getString("agent-base-url") : "";
    const Poco::URI url = agentControlUrl(overrideUrl, baseUrl, domain(), m_agentId);

    HttpRequest request;
    request.set_method(HttpRequest::METHOD_GET);
    request.set_uri(url.toString());
    request.set_protocol(HTTP_1_1);
    StringStringPair* version = request.add_headers();
    version->set_key("Kesto-Version");
    version->set_value(agentVersion());
    StringStringPair* os = request.add_headers();
    os->set_key("Kesto-OS-Version");
    os->set_value(osName());

    const std::string switchName = "WebSocket_AgentControl";
    m_webSocket = actorOf(ActorProps::baseWebSocket(request, "", "", config().getInt("WebSocket.ping-interval"),
                                                    config().getInt("websocket.receive-timeout"), false, true,
                                                    switchName),
                          switchName + "_" + domain());
    watch(m_webSocket);
    return true;
}

void AgentController::retryConnection(const std::string& why) {
    const uint64_t wait = m_backoff.next();
    log(6, "Retrying connection in " + std::to_string(wait) + "ms, " + why);
    tellAfter(self(), ConnectWebsocket(), static_cast<int64_t>(wait), self());
}

void AgentController::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == ConnectWebsocket()) {
        if (!tryConnect()) retryConnection("websocket not created");
    } else if (message == SendPing()) {
        pingTick();
    } else if (message == FlushTxqToCloud()) {
        m_flushScheduled = false;
        flushTxq();
    } else if (message == CheckAgentId()) {
        checkAgentId();
    } else {
        unhandled();
    }
}

void AgentController::checkAgentId() {
    const std::string id = readAgentId();
    if (id != m_agentId) {
        log(4, "Agent ID changed, tearing down websocket!");
        m_agentId = id;
        closeWebSocket();
    }
}

void AgentController::sendPing() {
    ++m_pingSequence;
    auto ping = newMessage(Message::kInternalId);
    agent::v2::ControlPing* body = ping->protocol.mutable_v2()->mutable_control()->mutable_ping();
    body->set_sequence(m_pingSequence);
    body->set_sequence_lag(m_pingSequence - m_lastPongSequence);
    m_lastPingAt = nowMicros();
    queueOutgoing(std::move(ping));
}

void AgentController::pingTick() {
    m_pingTimerPending = false;
    if (!m_authenticated) return;
    const int64_t intervalMs = config().getInt("AgentControl.ping-interval-ms");
    const int64_t sinceLastMs = (nowMicros() - m_lastPingAt) / 1000;
    // A tick left from an earlier connection only re-arms for the rest of the
    // period that the present connection's last ping started.
    int64_t delayMs = intervalMs - sinceLastMs;
    if (sinceLastMs >= intervalMs) {
        sendPing();
        delayMs = intervalMs;
    }
    m_pingTimerPending = true;
    tellAfter(self(), SendPing(), delayMs, self());
}

void AgentController::receive(int, const TcpEvent& event) {
    switch (event.msg_case()) {
    case TcpEvent::kConnected:
        if (sender() != m_webSocket) return;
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

void AgentController::connected() {
    if (!m_authWorker) {
        m_authWorker = actorOf(Auth::RoutedAgentChallengeRespWorker::props(m_webSocket, m_domainInfo->secret()),
                               "AgentAuthWorker_" + domain());
        watch(m_authWorker);
    } else {
        log(3, "Auth worker already exists at connection start!");
    }
    auto registration = socketCommand();
    registration->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_keep_open_on_peer_closed(
        false);
    registration->protocol.mutable_v1()->mutable_tcp_command()->mutable_register_()->set_use_resume_writing(false);
    tell(m_webSocket, std::move(registration), self());
    m_connectedAt = nowMicros();
}

void AgentController::received(const std::string& bytes) {
    // The receiver reads the next frame only once this one is acknowledged.
    sendAckNow(currentMessage());
    std::vector<MessagePtr> messages;
    if (!readV2Frames(bytes, messages)) log(7, "Failed to deserialize routed agent messages!");
    for (const MessagePtr& message : messages) {
        // A case this build does not know (or none) is the cloud's business:
        // it is reported and dropped, never allowed to stop the channel.
        if (message->protocol.v2().msg_case() == agent::v2::AgentMsg::MSG_NOT_SET) {
            log(4, "Dropped a routed message of no known case for " + message->ctx.routing().conn_id() + "/" +
                       message->ctx.routing().request_id());
            continue;
        }
        tell(self(), message, self());
    }
}

void AgentController::receive(const AgentProtobuf&) {}

void AgentController::receive(const agent::auth::v1::AuthMsg& message) {
    const ActorRef from = sender();
    if (from == self()) {
        auto wrapped = socketCommand();
        *wrapped->protocol.mutable_v2()->mutable_auth() = message;
        tell(m_authWorker, std::move(wrapped), self());
        return;
    }
    if (!from || from != m_authWorker) {
        // A worker of a connection that already ended reports its end late.
        log(7, "Ignored a login result of an earlier connection");
        return;
    }
    if (!message.has_rfc6287_challenge_result()) {
        unhandled();
        return;
    }
    const auto status = message.rfc6287_challenge_result().result();
    if (status == agent::auth::v1::AuthRFC6287Result::SUCCESS) {
        m_authenticated = true;
        sendPing();
        if (!m_pingTimerPending) {
            m_pingTimerPending = true;
            tellAfter(self(), SendPing(), config().getInt("AgentControl.ping-interval-ms"), self());
        }
        return;
    }
    log(4, "Agent control login failed with status " + std::to_string(status) + ", closing the channel");
    m_authenticated = false;
    closeWebSocket();
}

void AgentController::closeWebSocket() {
    if (!m_webSocket) return;
    // Closed with a close frame first, so the cloud sees the channel end now
    // rather than when its socket times out.
    auto close = socketCommand();
    close->protocol.mutable_v1()->mutable_tcp_command()->set_close_command(TCP_FULL_CLOSE);
    tell(m_webSocket, std::move(close), self());
    tell(m_webSocket, POISON_PILL, self());
}

void AgentController::receive(const agent::v2::CloudContext& ctx, const agent::v2::ControlMsg& message) {
    switch (message.msg_case()) {
    case agent::v2::ControlMsg::kEchoRequest: {
        auto answer = newMessage(Message::kInternalId);
        answer->ctx = ctx;
        echoResponse(message.echo_request().echo(), answer->protocol.mutable_v2());
        queueOutgoing(std::move(answer));
        return;
    }
    case agent::v2::ControlMsg::kPong:
        m_lastPongSequence = message.pong().sequence();
        return;
    default:
        unhandled();
    }
}

void AgentController::echoResponse(const std::string& echo, agent::v2::AgentMsg* out) {
    agent::v2::EchoResponse* response = out->mutable_control()->mutable_echo_response();
    response->set_uuid(config().getString("agent-id"));
    response->set_build_version(agentVersion());
    response->set_echo(echo);
}

void AgentController::forwardRequest(const ActorRef& service) {
    if (sender() == self()) {
        tell(service, currentMessage(), self());
    } else {
        queueOutgoing(currentMessage());
    }
}

void AgentController::receive(const agent::v2::CloudContext&, const agent::v2::HttpMsg&) {
    forwardRequest(m_httpService);
}

void AgentController::receive(const agent::v2::CloudContext&, const agent::v2::SnmpMsg&) {
    forwardRequest(m_snmpService);
}

void AgentController::queueOutgoing(std::shared_ptr<Message const> message) {
    const bool auth = message->protocol.v2().has_auth();
    m_txQueue.append(message);
    if (auth || m_txQueue.full()) {
        flushTxq();
        return;
    }
    if (!m_flushScheduled) {
        m_flushScheduled = true;
        tellAfter(self(), FlushTxqToCloud(), config().getInt("AgentControl.send-interval-ms"), self());
    }
}

void AgentController::flushTxq() {
    if (m_txQueue.empty()) return;
    const std::size_t count = m_txQueue.size();
    std::string frame;
    m_txQueue.take(frame);
    if (!m_webSocket) {
        log(7, "Dropped " + std::to_string(count) + " routed messages: no agent control channel");
        return;
    }
    auto write = socketCommand();
    write->protocol.mutable_v1()->mutable_tcp_command()->set_write(std::move(frame));
    tell(m_webSocket, std::move(write), self());
}

void AgentController::terminated() {
    const ActorRef ended = sender();
    if (ended && ended == m_authWorker) {
        m_authWorker.reset();
        return;
    }
    auto retired = std::find(m_retiredAuthWorkers.begin(), m_retiredAuthWorkers.end(), ended);
    if (retired != m_retiredAuthWorkers.end()) {
        m_retiredAuthWorkers.erase(retired);
        return;
    }
    if (ended && ended == m_httpService) {
        log(4, "HTTP service terminated unexpectedly!");
        m_httpService = createHttpService();
        return;
    }
    if (ended && ended == m_webSocket) {
        m_webSocket.reset();
        // The worker of the ended connection stops on its own; the next
        // connection gets a fresh one bound to its own socket.
        if (m_authWorker) m_retiredAuthWorkers.push_back(std::exchange(m_authWorker, ActorRef()));
        m_authenticated = false;
        m_pingSequence = 0;
        m_lastPongSequence = 0;
        const int64_t now = nowMicros();
        const int64_t lasted = m_connectedAt == kNotConnected || m_connectedAt > now ? 0 : (now - m_connectedAt) / 1000000;
        m_connectedAt = kNotConnected;
        if (lasted < config().getInt("websocket-connection-time.minimum")) {
            retryConnection("lasted for " + std::to_string(lasted) + "s");
        } else {
            initBackoff();
            tell(self(), ConnectWebsocket(), self());
        }
        return;
    }
    log(6, "terminating due to termination of " + nameOf(ended));
    closeWebSocket();
    tell(self(), POISON_PILL, self());
}
