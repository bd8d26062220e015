#include "agentlib/cloud/WebSocketActor.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>
#include <Poco/URI.h>
#include <Poco/URIStreamFactory.h>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/actor/SystemMessage.h"
#include "agentlib/cloud/Association.h"
#include "agentlib/cloud/Authentication.h"
#include "agentlib/cloud/BootId.h"
#include "agentlib/cloud/LinkAnswer.h"
#include "agentlib/cloud/NetworkInterfaces.h"
#include "agentlib/cloud/Simulator.h"
#include "agentlib/cloud/WebSocketReceiver.h"
#include "agentlib/cloud/WebSocketTrace.h"
#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/AgentHelpers.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/PlatformInfo.h"
#include "agentlib/codec/Codec.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/net/BaseWebSocket.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/WebSocketNB.h"

namespace {

constexpr int kBinaryFrame = int(Poco::Net::WebSocketNB::FRAME_FLAG_FIN) | int(Poco::Net::WebSocketNB::FRAME_OP_BINARY);
// Device data waits for no batch; HTTP answers only when the period is long.
constexpr int32_t kLongSendPeriodMs = 500;

std::atomic<uint32_t> g_receivers{0};

std::string hostName() {
    try {
        return Poco::Net::DNS::hostName();
    } catch (const Poco::Exception&) {
        return {};
    }
}

MessagePtr premiseRecord(int64_t sequence, int64_t received) {
    auto message = newMessage(0);
    message->ctx.mutable_gate_session()->set_id(0);
    GateSequence* premise = message->protocol.mutable_v1()->mutable_gate()->mutable_premise_sequence();
    premise->set_sequence(sequence);
    premise->set_received(received);
    return message;
}

void ackAll(std::vector<ActorRef>& targets) {
    for (const ActorRef& target : targets) {
        if (target) target->tell(Actor::self(), Message::Ack);
    }
    targets.clear();
}

void ackAll(SentBatch& batch) { ackAll(batch.ackTargets); }

// A frame written: its producers read on, unless what waits for the cloud
// reached the bound; then they wait until the cloud confirms enough.
void acknowledgeBatch(Association& association, SentBatch& batch) {
    if (association.full()) {
        association.deferAcks(batch.ackTargets);
    } else {
        ackAll(batch);
    }
}

// The frames given back room (confirmed, or given up): producers held back
// read on, and the agent hands the cloud's requests out again.
void releaseRoom(Association& association) {
    std::vector<ActorRef> deferred = association.takeDeferredAcks();
    ackAll(deferred);
    if (!association.full() && association.takeWaitingForRoom()) {
        if (const ActorRef& agent = Actor::parent()) agent->tell(Actor::self(), Association::LinkHasRoom());
    }
}

} // namespace

template <class S, class R>
Props WebSocketActor<S, R>::props(const std::string& url, const std::string& secret, const std::string& parentDomain,
                                  const std::string& parentUuid, const std::string& agentId,
                                  std::shared_ptr<Association> association) {
    return Props([=]() -> Actor* {
        return new WebSocketActor<S, R>(url, secret, parentDomain, parentUuid, agentId, association);
    });
}

template <class S, class R>
WebSocketActor<S, R>::WebSocketActor(std::string url, std::string secret, std::string parentDomain,
                                     std::string parentUuid, std::string agentId,
                                     std::shared_ptr<Association> association)
    : m_url(std::move(url)),
      m_secret(std::move(secret)),
      m_parentDomain(std::move(parentDomain)),
      m_parentUuid(std::move(parentUuid)),
      m_agentId(std::move(agentId)),
      m_association(std::move(association)),
      m_redirects(static_cast<uint32_t>(std::max(config().getInt("max-uri-redirects"), 0))) {}

template <class S, class R>
WebSocketActor<S, R>::~WebSocketActor() noexcept(false) = default;

template <class S, class R>
int64_t WebSocketActor<S, R>::connectTimeoutMs() const {
    return webSocketConnectTimeoutMs(config().getInt("websocket.connect-timeout"));
}

template <class S, class R>
void WebSocketActor<S, R>::preStart() {
    m_sendPeriod = config().getInt("WebSocket.send-period");
    m_maxSentQueueBytes = static_cast<uint64_t>(std::max(config().getInt("WebSocket.max-sent-queue-bytes"), 0));
    m_association->setWaitBound(m_maxSentQueueBytes);
    m_backoff.init(config().getInt("max-retries"), static_cast<uint64_t>(config().getInt("min-backoff-interval")),
                   static_cast<uint64_t>(config().getInt("max-backoff-interval")));
    // Nothing sent on a fresh association: frames of an older one go.
    if (m_association->m_currSequence.load() == 0) {
        m_association->purge(std::numeric_limits<int64_t>::max(), [](SentBatch& batch) { ackAll(batch); });
    }
    releaseRoom(*m_association);
    tellAfter(self(), DoEstablish(), m_backoff.skew(), self());
    if (logLevel() >= 6) log(6, "Opening websocket " + m_url);
    if (!isSecureScheme(Poco::URI(m_url).getScheme()) && logLevel() >= 4) {
        // The cloud's commands run here and device sessions open on its
        // word: over plain http nobody checked who the peer is.
        log(4, "tenant URL is not https, the cloud link is not authenticated: " + m_url);
    }
}

template <class S, class R>
void WebSocketActor<S, R>::postStop() {
    close(false);
    // What is still pending becomes one more kept batch, for a later replay.
    sendQueued();
    // The receiver, stopped first, withdrew its readiness request: the
    // connection closes now, not at the end of the select actor's wait.
    m_link.release();
}

template <class S, class R>
void WebSocketActor<S, R>::terminated() {
    if (sender() && sender() == m_receiver) close(true);
}

template <class S, class R>
void WebSocketActor<S, R>::receive(std::shared_ptr<Message const> const& message) {
    try {
        handle(message);
    } catch (const Poco::Exception& error) {
        if (logLevel() >= 4) log(4, "WebSocket exception: " + error.displayText());
        if (m_closed) throw;
        m_closed = true;
        close(true);
    }
}

template <class S, class R>
void WebSocketActor<S, R>::handle(const MessagePtr& message) {
    if (message->id == Message::kSystemId) {
        Actor::receive(message); // a watched actor's end
        return;
    }
    if (message == DoEstablish()) {
        openWebSocket();
        return;
    }
    if (message == DoSend()) {
        m_sendScheduled = false;
        sendQueued();
        return;
    }
    if (message == DoPing()) {
        sendPing();
        return;
    }
    if (message == DoShutdown()) {
        if (logLevel() >= 4) log(4, "WebSocket forced shutdown for " + m_url);
        close(true);
        return;
    }
    const ActorRef from = sender();
    if (from && from == m_receiver) {
        // Cloud messages are only passed on, in order, each its own message;
        // the receiver dropped internal ones. One splice per block: the agent
        // is woken once, not once per record.
        if (const auto* block = dynamic_cast<const ReceivedBlock*>(message.get())) {
            if (const ActorRef& agent = parent()) agent->tellAll(self(), block->takeRecords());
        }
        return;
    }
    const InternalMsg& internal = message->v1().internal();
    if (message->v1().has_internal() && internal.has_websocket_control()) {
        if (from == parent()) control(internal.websocket_control());
        return;
    }
    if (message->v1().has_internal() && internal.has_selecter()) {
        if (m_link.connected()) {
            // Room to write, or the wait for it ran out (checked by the pump).
            m_writeWaitPending = false;
            pumpWrites();
            return;
        }
        if (m_closed) return;
        if (internal.selecter().ops() == 0) {
            noteLinkAnswer(LinkAnswer::Unreachable, "no answer within the connect time-out");
            connectionError("timeout");
        } else {
            continueConnect();
        }
        return;
    }
    if (message->v1().has_internal() && internal.has_singleton()) return;
    outbound(message);
}

template <class S, class R>
uint64_t WebSocketActor<S, R>::giveUpBytes() const {
    // Flow control keeps what waits near the bound: producers with a window
    // stop at it, and the agent hands out no more requests. Only answers to
    // requests already under way go past it; the association is given up
    // (the link closed, the next connect refused) only at twice the bound.
    return m_maxSentQueueBytes > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                          : 2 * m_maxSentQueueBytes;
}

template <class S, class R>
void WebSocketActor<S, R>::openWebSocket() {
    const uint64_t unack = m_association->unackBytes();
    if (giveUpBytes() <= unack) {
        throw ActorAbortException("sent queue limit reached " + m_association->toString());
    }
    const std::string boot = bootUuid();
    const Poco::URI target(m_url + "/agents/" + m_agentId + "/api");
    auto request = std::make_shared<Poco::Net::HTTPRequest>(Poco::Net::HTTPRequest::HTTP_GET, target.getPath(),
                                                            Poco::Net::HTTPMessage::HTTP_1_1);
    NetworkInterfaceInfo identity;
    if (simulatedBehavior()) {
        if (!simulatedIdentity(*request, identity)) {
            tellAfter(self(), DoEstablish(), kSimulatorRetryWaitMs, self());
            return;
        }
    } else if (!primaryInterface(identity)) {
        connectionError("could not find any network interfaces");
        return;
    }
    const std::string version = agentVersion();
    request->set("Kesto-Version", version);
    request->set("Kesto-OS-Version", osName());
    request->set("Kesto-Hostname", hostName());
    request->set("Kesto-Machine-Arch", compilerName() + "-" + machineArch());
    request->set("Kesto-Agent-Version", version);
    request->set("Kesto-Agent-Protocol", "2");
    request->set("Kesto-Agent-Type", config().getString("agent-type"));
    request->set("Kesto-Agent-Boot-UUID", boot);
    request->set("Kesto-IPv4-Address", identity.address.toString());
    request->set("Kesto-IPv4-Subnet", std::to_string(identity.prefix));
    request->set("Kesto-MAC-Address", identity.mac);
    request->set("Kesto-Agent-Interfaces", defaultInterfacesName());
    request->set("Kesto-Association", std::to_string(m_association->m_id.load()) + " " +
                                          std::to_string(m_association->m_receivedCloudToPremise.load()));
    if (!m_parentDomain.empty()) {
        request->set("Kesto-Agent-Shared-Parent-Domain", m_parentDomain);
        request->set("Kesto-Agent-Shared-Parent-UUID", m_parentUuid);
    }
    Poco::Net::HTTPBasicCredentials(Auth::signedToken(m_secret), "").authenticate(*request);
    m_link.open(target, request, static_cast<int>(connectTimeoutMs()));
    continueConnect();
}

template <class S, class R>
bool WebSocketActor<S, R>::simulatedIdentity(Poco::Net::HTTPRequest& request, NetworkInterfaceInfo& identity) {
    std::string routedNetworks;
    std::string passwordUsernames;
    const std::optional<SimulatorEndpoint> endpoint =
        trySimulatorAddress(simulatorSessionMessage(), routedNetworks, passwordUsernames);
    if (!endpoint) return false;
    // The simulator's answer is the record of the interface it plays.
    identity.name = endpoint->hostName;
    identity.address = endpoint->address;
    identity.prefix = endpoint->port;
    identity.mac = endpoint->extra;
    if (!routedNetworks.empty()) request.set("Kesto-Routed-Networks", routedNetworks);
    if (!passwordUsernames.empty()) request.set("Kesto-Password-Usernames", passwordUsernames);
    return true;
}

template <class S, class R>
void WebSocketActor<S, R>::continueConnect() {
    if (!m_link.opened() || m_link.connected() || m_closed) return;
    try {
        m_redirects.checkLimit(m_url);
        if (!m_link.step()) return;
    } catch (const Poco::URIRedirection& redirection) {
        followRedirection(redirection.uri());
        return;
    } catch (const Poco::TooManyURIRedirectsException& error) {
        connectionError(error.displayText());
        return;
    } catch (const Poco::Net::WebSocketException& error) {
        const int status = m_link.lastStatus();
        const int override = httpStatusBackoff(static_cast<unsigned>(status));
        if (override != 0) {
            m_backoff.init(config().getInt("max-retries"), static_cast<uint64_t>(override),
                           static_cast<uint64_t>(override));
        }
        noteLinkAnswer(status >= 300 ? linkAnswerForStatus(status) : LinkAnswer::Failed, error.displayText());
        connectionError(error.displayText());
        return;
    } catch (const Poco::Exception& error) {
        noteLinkAnswer(LinkAnswer::Unreachable, error.displayText());
        connectionError(error.displayText());
        return;
    }
    noteLinkAnswer(LinkAnswer::Accepted, "cloud link upgraded");
    if (logLevel() >= 6) log(6, "WebSocket connected for " + m_url);
    m_receiver = actorOf(R::props(m_link.socket(), m_link.turn(), m_url, m_association),
                         "WsReceiver" + std::to_string(g_receivers.fetch_add(1)));
    watch(m_receiver);
    // Frames kept from before wait for the cloud's word (a replay).
    m_writeFrom = m_association->m_currSequence.load();
    tellParent(AgentProtobuf::CONNECTED);
    tell(self(), DoPing(), self());
}

template <class S, class R>
void WebSocketActor<S, R>::followRedirection(const std::string& location) {
    Poco::URI next;
    try {
        // A relative Location is resolved against the request; a downgrade
        // from https to http is refused (the request carries the token).
        next = m_redirects.follow(Poco::URI(m_url + "/agents/" + m_agentId + "/api"), location);
    } catch (const Poco::Exception& error) {
        connectionError(error.displayText());
        return;
    }
    // Only scheme and authority are kept: the path is always the link's own.
    m_url = next.getScheme() + "://" + next.getAuthority();
    tell(self(), DoEstablish(), self());
}

template <class S, class R>
void WebSocketActor<S, R>::connectionError(const std::string& reason) {
    const uint64_t delay = m_backoff.next();
    logAttempt("WebSocket connection error: " + reason + " for " + m_url + " retry in " + std::to_string(delay) +
               "ms");
    // Each retry may follow a full chain of redirections again; otherwise one
    // long chain would leave the actor failing for good.
    m_redirects.reset();
    tellAfter(self(), DoEstablish(), static_cast<int64_t>(delay), self());
}

template <class S, class R>
void WebSocketActor<S, R>::control(const WebSocketControl& control) {
    if (control.op() == WebSocketControl::SHUTDOWN) {
        tell(self(), DoShutdown(), self());
        return;
    }
    const int64_t upTo = control.has_seq() ? control.seq() : std::numeric_limits<int64_t>::max();
    const bool debug = logLevel() >= 7;
    if (debug) log(7, "PURGE " + std::to_string(upTo));
    m_association->purge(upTo, [debug](SentBatch& batch) {
        if (debug) log(7, "PURGE dropping " + std::to_string(batch.sequence));
        // The frame is confirmed or given up: its producers wait no longer.
        ackAll(batch);
    });
    releaseRoom(*m_association);
    // After a RESET the numbers start again; a REPLAY writes every kept frame.
    if (control.op() == WebSocketControl::PURGE) return;
    m_writeFrom = std::numeric_limits<int64_t>::min();
    if (control.op() != WebSocketControl::REPLAY) return;
    if (debug) {
        log(7, "REPLAY " + std::to_string(control.seq()) + " sz " + std::to_string(m_association->batchCount()));
    }
    pumpWrites();
}

template <class S, class R>
void WebSocketActor<S, R>::outbound(const MessagePtr& message) {
    if (!message->actors.empty() || message->id == Message::kSystemId || message->id == Message::kInternalId) {
        if (logLevel() >= 3) {
            log(3, "Attempt to send invalid message to cloud: " + std::to_string(message->id) + " " +
                       debugString(message->protocol));
        }
        return;
    }
    if (!m_link.opened()) return;
    enqueue(message);
}

template <class S, class R>
bool WebSocketActor<S, R>::sendsAtOnce(const AgentMsg& message) const {
    switch (message.msg_case()) {
    case AgentMsg::kTcpEvent:
        return message.tcp_event().has_received();
    case AgentMsg::kUdpEvent:
        return message.udp_event().has_received();
    case AgentMsg::kSsh:
        return message.ssh().has_channel_message() && message.ssh().channel_message().msg().has_result();
    case AgentMsg::kHttpMessage: {
        const HttpMessage& http = message.http_message();
        return m_sendPeriod >= kLongSendPeriodMs && (http.has_response() || http.has_chunked_response_start() ||
                                                     http.has_message_chunk() || http.has_chunked_message_end());
    }
    default:
        return false;
    }
}

template <class S, class R>
void WebSocketActor<S, R>::enqueue(const MessagePtr& message) {
    if (m_pending.empty()) startFrame();
    // A message that cannot be serialized throws here and is not kept.
    m_frame.append(message);
    m_pending.push_back(message);
    if (sendsAtOnce(message->v1())) {
        sendQueued();
    } else if (!m_sendScheduled) {
        tellAfter(self(), DoSend(), m_sendPeriod, self());
        m_sendScheduled = true;
    }
}

template <class S, class R>
void WebSocketActor<S, R>::startFrame() {
    // The frame's number is the one the association will hand out next: no
    // other frame of this link is numbered before this one is due.
    m_frameAssociation = m_association->m_id.load();
    m_frameSequence = m_association->m_currSequence.load();
    m_frameReceived = m_association->m_receivedCloudToPremise.load();
    m_frame.begin(premiseRecord(m_frameSequence, m_frameReceived));
}

template <class S, class R>
void WebSocketActor<S, R>::sendQueued() {
    if (m_pending.empty()) return;
    int64_t sequence = m_frameSequence;
    int64_t received = m_frameReceived;
    SentBatch batch;
    const bool sameAssociation = m_association->m_id.load() == m_frameAssociation &&
                                 m_association->m_receivedCloudToPremise.load() >= m_frameReceived;
    if (!sameAssociation || !m_association->m_currSequence.compare_exchange_strong(sequence, sequence + 1)) {
        // The association started again meanwhile, or the link before this
        // one numbered its last frame: the frame is written anew under the
        // numbers of now.
        sequence = m_association->nextSequence();
        received = m_association->m_receivedCloudToPremise.load();
        writeV1Frame(premiseRecord(sequence, received), m_pending, batch.frame);
    } else {
        m_frame.finish(batch.frame);
    }
    if (logLevel() >= 7) {
        log(7, "send PremiseSequence(seq=" + std::to_string(sequence) + ",recd=" + std::to_string(received) + ") " +
                   m_association->toString());
    }
    batch.sequence = sequence;
    // The producer's one acknowledgement goes out when the frame is written,
    // not also when the message is released here.
    for (const MessagePtr& message : m_pending) {
        if (ActorRef target = message->takeAckTarget()) batch.ackTargets.push_back(std::move(target));
    }
    logWebSocketTrace('<', batch.frame.size(), m_pending);
    // Released after the write, also when the write throws (they are in the
    // kept frame now): freeing thousands of replies need not delay the frame.
    struct ReleaseAfter {
        std::vector<MessagePtr>& pending;
        ~ReleaseAfter() { pending.clear(); }
    } release{m_pending};
    const uint64_t unack = m_association->append(std::move(batch));
    if (m_maxSentQueueBytes <= unack && m_association->takeLimitWarning() && logLevel() >= 4) {
        log(4, "unacknowledged bytes exceed limit " + std::to_string(m_maxSentQueueBytes) + ": " +
                   m_association->toString());
    }
    // Numbers that started again without a reset (a new association begun
    // while this frame was pending) are written from the new frame on.
    m_writeFrom = std::min(m_writeFrom, sequence);
    pumpWrites();
    if (giveUpBytes() <= unack && m_link.connected() && !m_closed) {
        // Unbounded growth while the cloud confirms nothing: end the link;
        // the next connect attempt refuses and the agent starts afresh.
        close(true);
    }
}

namespace {
// Frames handed to the connection ahead of what it took: enough to keep a
// fast peer busy, little enough that a slow one does not make copies of
// every kept frame.
constexpr std::size_t kQueuedAheadBytes = 256 * 1024;
} // namespace

template <class S, class R>
bool WebSocketActor<S, R>::queueKeptFrames() {
    bool queued = false;
    m_association->forBatchesFrom(m_writeFrom, [this, &queued](SentBatch& batch) {
        if (m_link.queuedBytes() >= kQueuedAheadBytes) return false;
        m_link.queueFrame(batch.frame.data(), batch.frame.size(), kBinaryFrame);
        // A replayed frame acknowledges nobody again.
        m_writeAcks.push_back({m_link.framesQueued(), std::exchange(batch.ackTargets, {})});
        m_writeFrom = batch.sequence + 1;
        queued = true;
        return true;
    });
    return queued;
}

template <class S, class R>
void WebSocketActor<S, R>::acknowledgeWritten() {
    const uint64_t written = m_link.framesWritten();
    while (!m_writeAcks.empty() && m_writeAcks.front().frame <= written) {
        SentBatch done;
        done.ackTargets = std::move(m_writeAcks.front().targets);
        m_writeAcks.pop_front();
        acknowledgeBatch(*m_association, done);
    }
}

template <class S, class R>
void WebSocketActor<S, R>::pumpWrites() {
    if (m_closed || !m_link.connected()) return;
    queueKeptFrames();
    while (m_link.writeQueued()) {
        acknowledgeWritten();
        if (!queueKeptFrames()) return; // all out, nothing more kept to write
    }
    acknowledgeWritten();
    if (m_link.queuedBytes() == 0) return;
    const long long left = m_link.writeTimeLeftMs();
    if (left == 0) {
        throw Poco::TimeoutException("no frame written within the send time-out " + m_association->toString());
    }
    if (!m_writeWaitPending) {
        m_writeWaitPending = true;
        SelecterBase::select(m_link.socket(), SelecterMessage::WRITE, left);
    }
}

template <class S, class R>
void WebSocketActor<S, R>::releaseUnwritten() {
    for (WrittenAcks& pending : m_writeAcks) {
        SentBatch kept;
        kept.ackTargets = std::move(pending.targets);
        acknowledgeBatch(*m_association, kept);
    }
    m_writeAcks.clear();
    if (m_writeWaitPending && m_link.socket()) {
        // The select actor lets go of the descriptor now, not when the wait ends.
        m_writeWaitPending = false;
        SelecterBase::select(m_link.socket(), SelecterMessage::CANCEL, -1);
    }
}

template <class S, class R>
void WebSocketActor<S, R>::sendPing() {
    if (m_closed || !m_link.connected()) return;
    if (logLevel() >= 7) log(7, "sending ping " + std::to_string(m_link.pingCount()));
    m_link.queuePing();
    pumpWrites();
    tellAfter(self(), DoPing(), config().getInt("WebSocket.ping-interval"), self());
}

template <class S, class R>
void WebSocketActor<S, R>::close(bool notify) {
    if (!m_closed && m_link.connected()) {
        try {
            m_link.shutdown();
        } catch (const Poco::Exception& error) {
            if (logLevel() >= 7) log(7, "close frame not sent: " + error.displayText());
        }
    }
    m_closed = true;
    releaseUnwritten();
    m_redirects.reset();
    if (m_receiver) {
        // After DISCONNECTED no cloud message may reach the agent from this link.
        tell(m_receiver, Actor::POISON_PILL, self());
    }
    if (notify && !m_disconnectReported) {
        m_disconnectReported = true;
        tellParent(AgentProtobuf::DISCONNECTED);
    }
}

template <class S, class R>
void WebSocketActor<S, R>::tellParent(AgentProtobuf::Op op) {
    auto message = newMessage(Message::kInternalId);
    message->ctx.mutable_gate_session()->set_id(Message::kInternalId);
    message->protocol.mutable_v1()->mutable_internal()->mutable_agent()->set_op(op);
    tell(parent(), message, self());
}

template class WebSocketActor<Poco::Net::WebSocketNB, WebSocketReceiver<Poco::Net::WebSocketNB>>;
