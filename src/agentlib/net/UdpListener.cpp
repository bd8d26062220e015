#include "agentlib/net/UdpListener.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/runtime_services/NamedTimers.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/net/SocketErrorCodes.h"
#include "agentlib/net/SocketOptions.h"
#include "agentlib/net/SubnetMatch.h"
#include "agentlib/net/UdpConfigHelpers.h"
#include "agentlib/net/UdpTimeoutCount.h"

namespace {

// Datagrams read by one call at most: at a window of 8 a pass takes about
// six on a busy port; a listener without a window reads 16 at a time.
constexpr int kMaxBatch = 16;
constexpr int kDefaultReceiveTimeoutMs = 630000;
constexpr int kSelectTimeoutMs = 60000;

const InetAddr& listenerAddress(const UdpProxyControl& control) {
    return control.create_bound_session().bind().local_address();
}

// Datagrams wait in the kernel while the sessions catch up with a burst or
// the process is kept off the processor for a few milliseconds: the system
// default (about 200 KB) holds some 170 datagrams of 200 bytes, under 2 ms at
// 100,000 datagrams/s; 4 MiB (doubled by the kernel) holds about 6,500. The
// kernel caps the request at net.core.rmem_max; a `rcvbuf` option of the
// request, applied afterwards, still decides.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

template <class S>
void setDefaultReceiveBuffer(S& socket) {
    try {
        if (socket.getReceiveBufferSize() < kReceiveBufferBytes) socket.setReceiveBufferSize(kReceiveBufferBytes);
    } catch (const Poco::Exception&) {
        // Refused: the system default stays, which only makes bursts lossier.
    }
}

// The source of a datagram as InetAddr: address bytes in network order,
// port in host order. Written into the message's own field, not copied there.
void setInetAddr(const sockaddr_storage& from, InetAddr& out) {
    if (from.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
        out.set_addr(&in6->sin6_addr, sizeof(in6->sin6_addr));
        out.set_port(ntohs(in6->sin6_port));
    } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&from);
        out.set_addr(&in4->sin_addr, sizeof(in4->sin_addr));
        out.set_port(ntohs(in4->sin_port));
    }
}

bool sameAddress(const InetAddr& a, const InetAddr& b) { return a.addr() == b.addr() && a.port() == b.port(); }

}  // namespace

UdpReadPassSettings UdpReadPassSettings::read() {
    UdpReadPassSettings settings;
    settings.maxPackets = config().getInt("UdpManager.max-processed-packets");
    settings.tracing = udpConfigInt("debug.udp-trace", 0) != 0;
    return settings;
}

template <class S>
Props UdpListener<S>::props(UdpProxyControl const& request, std::shared_ptr<ActorCell> session,
                            std::shared_ptr<ActorCell> gate, std::shared_ptr<ActorCell> subnetMap) {
    return Props([request, session, gate, subnetMap]() -> Actor* {
        return new UdpListener<S>(request, session, gate, subnetMap);
    });
}

template <class S>
UdpListener<S>::UdpListener(UdpProxyControl const& request, ActorRef session, ActorRef gate, ActorRef subnetMap)
    : m_control(request), m_subnetMap(std::move(subnetMap)) {
    if (udpLogWanted(kUdpManagerDebugKey)) {
        udpLog(kUdpManagerDebugKey, "Adding gate: " + actorNameText(gate) + "; and session: " + actorNameText(session));
    }
    m_agentSessionList.emplace_back(std::move(gate), std::move(session));
    m_windowSize = config().getInt("UdpBoundSession.window-size");
    // Address space only: a buffer's pages are touched by the datagrams read into it.
    m_batch = std::make_unique<UdpReceiveBatch>(m_windowSize > 0 ? std::min(m_windowSize, kMaxBatch) : kMaxBatch);
    m_debugCheckPort = udpPortListed("UdpManager.debug-check-ports", port());
    m_usePocoSelect = udpPortListed("UdpManager.use-poco-select-ports", port());
    m_useSelecterTimeout = udpPortListed("UdpManager.use-selecter-timeout", port());
}

template <class S>
UdpListener<S>::~UdpListener() = default;

template <class S>
int UdpListener<S>::port() const {
    return listenerAddress(m_control).port();
}

template <class S>
void UdpListener<S>::preStart() {
    tellAfter(self(), NamedTimers::udpManagerCheckPorts(), config().getInt("UdpManager.check-ports-ms"), self());
    tellAfter(self(), NamedTimers::dumpListenerState(), config().getInt("UdpManager.dump-listener-state-ms"), self());
}

template <class S>
void UdpListener<S>::postStop() {
    // Lets the select actor drop the socket now, so that the port is free.
    if (m_currentSelect != 0 && m_socket && !m_usePocoSelect && m_phase == Phase::Open) {
        SelecterBase::select(m_socket, SelecterMessage::CANCEL, -1);
    }
}

template <class S>
std::string UdpListener<S>::stateText() const {
    return "Listener state: m_agentSessionList=" + std::to_string(m_agentSessionList.size()) +
           "; m_currentSelect=" + std::to_string(m_currentSelect) + "; m_windowSize=" + std::to_string(m_windowSize) +
           "; m_needsAck=" + std::to_string(m_needsAck);
}

template <class S>
void UdpListener<S>::answer(const ActorRef& session, int id, const UdpEvent& event) {
    auto message = newMessage(id);
    *message->protocol.mutable_v1()->mutable_udp_event() = event;
    tell(session, message, self());
}

template <class S>
void UdpListener<S>::receive(int id, const UdpProxyControl& request) {
    if (request.msg_case() != UdpProxyControl::kCreateBoundSession) {
        unhandled();
        return;
    }
    const auto& actors = currentMessage()->actors;
    if (actors.empty()) {
        if (udpLogWanted(kUdpManagerDebugKey)) {
            udpLog(kUdpManagerDebugKey, "Creating port binding for " + shortDebugString(request.create_bound_session(), 0));
        }
        bindSocket(id, request);
        return;
    }
    ActorRef session = actors.front();
    ActorRef gate = actors.back();
    if (m_phase == Phase::Closed) {
        handBack(id, request, session, gate);
        return;
    }
    auto bySession = [&](const auto& pair) { return pair.second == session; };
    if (std::any_of(m_agentSessionList.begin(), m_agentSessionList.end(), bySession)) {
        udpLog(kUdpManagerDebugKey, "Found existing session associated with the port, returning early");
        return;
    }
    auto byGate = [&](const auto& pair) { return pair.first == gate; };
    if (std::any_of(m_agentSessionList.begin(), m_agentSessionList.end(), byGate)) {
        udpLog(kUdpManagerDebugKey, "Found existing agent associated with the port");
    }
    watch(session);
    UdpEvent event;
    const UdpBind& bind = request.create_bound_session().bind();
    if (!sameAddress(bind.local_address(), listenerAddress(m_control))) {
        if (logLevel() >= 4) log(4, "Bind failed, different addresses in same UDP listener.");
        event.mutable_command_failed()->mutable_bind()->CopyFrom(bind);
    } else {
        if (udpLogWanted(kUdpManagerDebugKey)) {
            udpLog(kUdpManagerDebugKey, "Adding gate: " + actorNameText(gate) + "; and session: " + actorNameText(session));
        }
        m_agentSessionList.emplace_back(gate, session);
        *event.mutable_bound() = listenerAddress(m_control);
        // A session came while the socket was being given back: keep it.
        m_phase = Phase::Open;
    }
    answer(session, id, event);
}

template <class S>
void UdpListener<S>::handBack(int id, const UdpProxyControl& request, const ActorRef& session, const ActorRef& gate) {
    auto again = newMessage(id);
    *again->protocol.mutable_v1()->mutable_udp_proxy_control() = request;
    again->actors.push_back(gate);
    tell(parent(), again, session);
}

template <class S>
void UdpListener<S>::bindSocket(int id, const UdpProxyControl& request) {
    ActorRef session = m_agentSessionList.front().second;
    watch(session);
    const UdpBind& bind = request.create_bound_session().bind();
    try {
        Poco::Net::SocketAddress address = toSocketAddressMappedUdp(bind.local_address(), 0);
        m_socket = std::make_shared<S>(address.family());
        setDefaultReceiveBuffer(*m_socket);
        SocketOptionList options;
        *options.mutable_options() = bind.options();
        applySocketOptionList(*m_socket, options);
        m_socket->setBlocking(false);
        m_socket->bind(address, false, false);
        if (bind.local_address().port() == 0) {
            int timeoutMs = kDefaultReceiveTimeoutMs;
            try {
                timeoutMs = config().getInt("UdpService.receive-timeout");
            } catch (const std::exception& e) {
                if (logLevel() >= 3) {
                    log(3, std::string("Failed to read configured receive-timeout, setting to default value: ") +
                               e.what());
                }
            }
            m_idleTimeoutMs = timeoutMs;
            m_lastDatagram.update();
            scheduleIdleCheck();
        }
    } catch (const std::exception&) {
        close();
        UdpEvent event;
        event.mutable_command_failed()->mutable_bind()->CopyFrom(bind);
        answer(session, id, event);
        return;
    }
    requestRead();
    auto subscribe = newMessage(Message::kInternalId);
    subscribe->protocol.mutable_v1()->mutable_internal()->mutable_subnet_message()->set_op(SubnetMessage::SUBSCRIBE);
    tell(m_subnetMap, subscribe, self());
    UdpEvent event;
    *event.mutable_bound() = bind.local_address();
    answer(session, id, event);
}

template <class S>
void UdpListener<S>::scheduleIdleCheck() {
    if (m_idleTimeoutMs <= 0) return;
    int64_t idleMs = m_lastDatagram.elapsed() / 1000;
    tellAfter(self(), IdleCheck(), std::max<int64_t>(m_idleTimeoutMs - idleMs, 1), self());
}

template <class S>
void UdpListener<S>::requestRead() {
    bool want = m_needsAck < m_windowSize || m_windowSize <= 0;
    if (!want || m_currentSelect != 0 || !m_socket || m_phase != Phase::Open) return;
    m_currentSelect = 1;
    if (!m_usePocoSelect) {
        SelecterBase::select(m_socket, SelecterMessage::READ, m_useSelecterTimeout ? kSelectTimeoutMs : -1);
        return;
    }
    bool readable;
    {
        BlockingSection blocking;
        readable = m_socket->poll(Poco::Timespan(kSelectTimeoutMs / 1000, 0), Poco::Net::Socket::SELECT_READ);
    }
    if (!readable && m_debugCheckPort) {
        udpLog(kUdpManagerDebugKey, "Poco select has timed out; nothing to be read from the socket.");
    }
    auto report = newMessage(Message::kInternalId);
    SelecterMessage* selecter = report->protocol.mutable_v1()->mutable_internal()->mutable_selecter();
    selecter->set_fd(pocoSockfd(*m_socket));
    selecter->set_ops(SelecterMessage::READ);
    tell(self(), report, self());
}

template <class S>
void UdpListener<S>::receive(const SelecterMessage& select) {
    if (select.has_ops() && select.ops() == SelecterMessage::CANCEL) {
        // The select actor let go of the socket.
        m_currentSelect = 0;
        if (m_phase == Phase::Closing) {
            close();
        } else {
            requestRead();
        }
        return;
    }
    if (m_phase == Phase::Closed) return;
    ACTOR_ASSERT(select.fd() == pocoSockfd(*m_socket));
    if (m_useSelecterTimeout) {
        if (select.ops() == 0 && udpLogWanted(kUdpManagerDebugKey)) {
            udpLog(kUdpManagerDebugKey, "Selecter has timed out; nothing to be read from the socket");
        }
    } else {
        ACTOR_ASSERT(select.ops() == SelecterMessage::READ);
    }
    m_currentSelect = 0;
    readPass();
}

template <class S>
void UdpListener<S>::readPass() {
    if (m_phase != Phase::Open) return;
    // A copy: the values stay those of the pass start, as a change made
    // during the pass counts from the next one.
    const auto [max, tracing] = m_passSettings.current();
    int count = 0;
    while (m_needsAck < m_windowSize || m_windowSize <= 0) {
        try {
            if (max > 0 && count >= max) {
                udpLog(kUdpManagerDebugKey, "Maximum number of packets to be processed has been reached; breaking out early");
                break;
            }
            // As many as the window and the pass's limit still allow, in one
            // call; each datagram handed on below takes one place of the
            // window.
            int wanted = m_windowSize > 0 ? m_windowSize - m_needsAck : m_batch->slots();
            if (max > 0) wanted = std::min(wanted, max - count);
            wanted = std::min(wanted, m_batch->slots());
            const int got = m_batch->receive(pocoSockfd(*m_socket), wanted);
            m_lastReceive.update();
            if (got < 0 && !isWouldBlock(-got)) throw Poco::IOException(-got);
            if (got < 0) {
                if (tracing) logUdpTrace("> 0.0.0.0:0 -> " + m_socket->address().toString() + " -1 bytes");
                break;
            }
            bool empty = false;
            for (int i = 0; i < got; ++i) {
                // An empty datagram ends the pass, as a failed read does;
                // those read with it in the same call are handed on all the
                // same.
                if (handOn(m_batch->data(i), m_batch->length(i), m_batch->source(i), tracing)) {
                    ++count;
                } else {
                    empty = true;
                }
            }
            // Fewer than asked for: the socket had no more.
            if (empty || got < wanted) break;
        } catch (const Poco::Exception& e) {
            int code = e.code();
            if (isWouldBlock(code) || isUdpPeerGone(code)) {
                if (m_debugCheckPort) {
                    udpLog(kUdpManagerDebugKey, "receiveFrom failed with " + std::to_string(code) + " " + socketErrorSuffix(code));
                }
            } else if (logLevel() >= 4) {
                log(4, socketFailureText("receiveFrom", code));
            }
            break;
        }
    }
    requestRead();
}

template <class S>
bool UdpListener<S>::handOn(const char* data, size_t length, const sockaddr_storage& from, bool tracing) {
    std::string trace;
    if (tracing) {
        const socklen_t fromLength =
            from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : static_cast<socklen_t>(sizeof(sockaddr_in));
        trace = "> " + Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&from), fromLength).toString() +
                " -> " + m_socket->address().toString() + " " + std::to_string(length) + " bytes";
    }
    if (length == 0) {
        if (tracing) logUdpTrace(trace);
        return false;
    }
    m_lastDatagram = m_lastReceive;
    auto message = newMessage(Message::kInternalId);
    UdpPacket* packet = message->protocol.mutable_v1()->mutable_udp_event()->mutable_received();
    // Copied once, into the message's own string (setting it from a pointer
    // and length built a temporary string and copied that).
    packet->mutable_payload()->assign(data, length);
    setInetAddr(from, *packet->mutable_target());
    message->ackTo = self();
    const std::pair<ActorRef, ActorRef>* pair = nullptr;
    if (m_agentSessionList.size() == 1) {
        pair = &m_agentSessionList.front();
    } else {
        ActorRef agent = findAgent(packet->target());
        if (agent) {
            for (const auto& candidate : m_agentSessionList) {
                if (candidate.first == agent) {
                    pair = &candidate;
                    break;
                }
            }
        }
    }
    if (!pair) {
        if (tracing) trace += "; No corresponding session to receive packet";
        // Dropped here: nothing was handed on, so nothing is owed.
        message->ackTo.reset();
    } else {
        if (tracing) trace += "; sending to " + actorNameText(pair->first);
        tell(pair->second, message, self());
        ++m_needsAck;
    }
    if (tracing) logUdpTrace(trace);
    return true;
}

template <class S>
ActorRef UdpListener<S>::findAgent(const InetAddr& source) {
    uint32_t s = 0;
    if (ipv4HostOrder(source, s)) {
        for (const auto& [subnet, agent] : m_subnets) {
            if (subnetContains(subnet, s)) {
                if (m_passSettings.current().tracing) {
                    logUdpTrace("Found agent " + actorNameText(agent) + " associated with address " +
                                toString(source));
                }
                return agent;
            }
        }
    }
    logUdpTrace("Failed to find gate");
    return ActorRef();
}

template <class S>
void UdpListener<S>::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == Message::Ack) {
        m_needsAck = std::max(0, m_needsAck - 1);
        // Under load datagrams are usually waiting when an acknowledgement
        // comes: read them without a round trip to the select actor, but
        // only once the acknowledgements queued behind this one are counted
        // too, so that one pass fills the whole freed window instead of one
        // pass (and one would-block receive) per acknowledgement. A readiness
        // request still pending stays as it is; its reply then finds what is
        // left, or nothing.
        if (m_socket && !m_usePocoSelect) {
            if (!m_readQueued) {
                m_readQueued = true;
                tell(self(), ReadAfterAcks(), self());
            }
        } else {
            requestRead();
        }
    } else if (message == ReadAfterAcks()) {
        m_readQueued = false;
        if (m_socket) readPass();
    } else if (message == NamedTimers::udpManagerCheckPorts()) {
        if (m_debugCheckPort &&
            m_lastReceive.elapsed() / 1000 >= config().getInt("UdpManager.receive-timeout-ms")) {
            udpLog(kUdpManagerDebugKey, "No data has been received in the alloted time. \n" + stateText());
            tell(self(), Actor::POISON_PILL, self());
        }
        m_debugCheckPort = udpPortListed("UdpManager.debug-check-ports", port());
        tellAfter(self(), NamedTimers::udpManagerCheckPorts(), config().getInt("UdpManager.check-ports-ms"), self());
    } else if (message == NamedTimers::dumpListenerState()) {
        udpLog(kUdpManagerDebugKey, stateText());
        tellAfter(self(), NamedTimers::dumpListenerState(), config().getInt("UdpManager.dump-listener-state-ms"), self());
    } else if (message == IdleCheck()) {
        // Measured against the last datagram, so the listener's own timer
        // ticks cannot keep postponing it.
        if (m_lastDatagram.elapsed() / 1000 >= m_idleTimeoutMs) {
            receiveTimeout();
        } else {
            scheduleIdleCheck();
        }
    }
}

template <class S>
void UdpListener<S>::send(int id, const UdpCommand& command) {
    try {
        const UdpPacket& packet = command.send();
        Poco::Net::SocketAddress address = toSocketAddress(packet.target(), 0);
        const std::string& payload = packet.payload();
        int sent = m_socket->sendTo(payload.data(), static_cast<int>(payload.size()), address, 0);
        // A datagram goes whole or not at all.
        if (sent != static_cast<int>(payload.size())) throw Poco::IOException("short datagram send");
        sendAckNow(currentMessage());
    } catch (const std::exception&) {
        UdpEvent event;
        event.mutable_command_failed()->CopyFrom(command);
        answer(sender(), id, event);
    }
}

template <class S>
void UdpListener<S>::receive(int id, const UdpCommand& command) {
    switch (command.msg_case()) {
        case UdpCommand::kSend:
            send(id, command);
            break;
        case UdpCommand::kUnbind:
            removeGateSession(sender());
            break;
        default:
            unhandled();
            break;
    }
}

template <class S>
void UdpListener<S>::removeGateSession(const ActorRef& session) {
    auto it = std::find_if(m_agentSessionList.begin(), m_agentSessionList.end(),
                           [&](const auto& pair) { return pair.second == session; });
    if (it == m_agentSessionList.end()) {
        if (logLevel() >= 4) {
            log(4, "No corresponding agent found when removing bound session in " + actorNameText(self()));
        }
        return;
    }
    if (udpLogWanted(kUdpManagerDebugKey)) {
        udpLog(kUdpManagerDebugKey, "Removing gate: " + actorNameText(it->first) + " and session: " + actorNameText(session));
    }
    m_agentSessionList.erase(it);
    // Its end needs no second removal.
    unwatch(session);
    if (m_agentSessionList.empty()) {
        if (logLevel() >= 7) log(7, "all owners gone, terminate " + actorNameText(self()));
        beginClose();
    }
}

template <class S>
void UdpListener<S>::beginClose() {
    if (m_phase != Phase::Open) return;
    if (m_currentSelect != 0 && m_socket && !m_usePocoSelect) {
        // The pending readiness request holds the socket: the port is free
        // only once the select actor has given it back.
        m_phase = Phase::Closing;
        SelecterBase::select(m_socket, SelecterMessage::CANCEL, -1);
        return;
    }
    close();
}

template <class S>
void UdpListener<S>::close() {
    m_phase = Phase::Closed;
    if (m_socket) {
        try {
            m_socket->close();
        } catch (const Poco::Exception&) {
        }
    }
    auto closed = newMessage(Message::kInternalId);
    closed->protocol.mutable_v1()->mutable_udp_event()->mutable_unbound();
    tell(parent(), closed, self());
}

template <class S>
void UdpListener<S>::terminated() {
    removeGateSession(sender());
}

template <class S>
void UdpListener<S>::receive(const SubnetMessage& update) {
    m_subnets.clear();
    const auto& actors = currentMessage()->actors;
    for (int i = 0; i < update.subnet_size(); ++i) m_subnets.emplace_back(update.subnet(i), actors.at(i));
}

template <class S>
void UdpListener<S>::receiveTimeout() {
    countUdpReceiveTimeout();
    if (!m_agentSessionList.empty()) tell(m_agentSessionList.front().second, Actor::POISON_PILL, self());
}

template class UdpListener<Poco::Net::MulticastSocket>;
