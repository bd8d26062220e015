#include "agentlib/scan/NmapPingWorker.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timestamp.h>

#include <array>
#include <climits>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/Storage.h"
#include "agentlib/net/PocoHelpers.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/scan/WinsockErrorCode.h"

namespace {

// A wait with nothing pending (ScanService.always-read-icmp) is re-armed
// hourly rather than at the end of time, which the engine could not add to
// its clock.
constexpr int64_t kIdleWaitMs = 3'600'000;

void raiseBuffer(Poco::Net::RawSocket& socket, const char* key, bool send) {
    int wanted = getConfigInt(key);
    if (wanted <= 0) return;
    if (send) {
        if (socket.getSendBufferSize() < wanted) socket.setSendBufferSize(wanted);
    } else {
        if (socket.getReceiveBufferSize() < wanted) socket.setReceiveBufferSize(wanted);
    }
}

}  // namespace

Props NmapPingWorker::props() {
    return Props([]() -> Actor* { return new NmapPingWorker(openIcmpChannel()); });
}

Props NmapPingWorker::props(IcmpChannel channel) {
    return Props([channel]() -> Actor* { return new NmapPingWorker(channel); });
}

NmapPingWorker::NmapPingWorker(IcmpChannel channel)
    : m_rawSocket(std::move(channel.socket)), m_mode(channel.mode), m_socketProblem(std::move(channel.problem)) {
    if (m_rawSocket) {
        raiseBuffer(*m_rawSocket, "ScanService.icmp-send-buffer-min", true);
        raiseBuffer(*m_rawSocket, "ScanService.icmp-recv-buffer-min", false);
    }
}

void NmapPingWorker::preStart() {
    // Without raw ICMP the rest of the agent still serves; say once, loudly,
    // what pings will do.
    if (m_mode == IcmpSocketMode::EchoOnly) {
        log(3, "ICMP worker degraded: no raw ICMP socket (" + m_socketProblem +
                   "); echo requests go through a ping socket, timestamp and address-mask requests are not sent");
    } else if (m_mode == IcmpSocketMode::None) {
        log(3, "ICMP worker degraded: no ICMP socket (" + m_socketProblem + "); every ping is answered FAILED " +
                   std::to_string(kWsaEAccess));
    }
}

void NmapPingWorker::receive(int id, const NmapMsg& message) {
    if (message.msg_case() != NmapMsg::kPing) {
        unhandled();
        return;
    }
    accept(id, message.ping());
}

void NmapPingWorker::refuse(int id, const InetAddr& address, int failure, const std::string& why) {
    if (logLevel() >= 4) log(4, "ping request refused: " + why);
    answer(id, sender(), address, Outcome{NmapPingResult::FAILED, failure});
}

void NmapPingWorker::accept(int id, const NmapPing& ping) {
    const InetAddr& address = ping.address();
    Poco::Net::IPAddress ip;
    try {
        ip = toIPAddress(address);
    } catch (const Poco::Exception& e) {
        refuse(id, address, kWsaEInvalid, "address of " + std::to_string(address.addr().size()) + " bytes");
        return;
    }
    int mask = ping.has_ping_types() ? ping.ping_types() : 7;
    if ((mask & 7) == 0) {
        refuse(id, address, kWsaEInvalid, "no known ping type in mask " + std::to_string(mask));
        return;
    }
    if (m_mode == IcmpSocketMode::None) {
        answer(id, sender(), address, Outcome{NmapPingResult::FAILED, kWsaEAccess});
        return;
    }
    if (m_mode == IcmpSocketMode::EchoOnly) {
        mask &= 1;
        if (mask == 0) {
            answer(id, sender(), address, Outcome{NmapPingResult::FAILED, kWsaEAccess});
            return;
        }
    }
    readSwitches();
    int64_t timeoutMs = ping.has_timeout() ? ping.timeout() : getConfigInt("ScanService.default-ping-timeout");
    int64_t deadline = Poco::Timestamp().epochMicroseconds() + timeoutMs * 1000;
    PingBook::PendingIt pending = m_book.add(ip, address, id, sender(), deadline);
    try {
        for (int kind = 0; kind < 3; ++kind) {
            if ((mask & (1 << kind)) == 0) continue;
            // Stamped before the send: a thread preempted after it would
            // otherwise measure the reply as faster than it was.
            int64_t sentAt = Poco::Timestamp().epochMicroseconds();
            int identifier = sendIcmp(ip, static_cast<IcmpKind>(kind));
            if (logLevel() >= 7) log(7, "sent packet to " + ip.toString() + " with id " + std::to_string(identifier));
            m_book.addPacket(pending, identifier, sentAt);
        }
        if (deadline < m_nextDeadline) waitUntil(deadline);
    } catch (const Poco::Exception& e) {
        if (logLevel() >= 7) log(7, "nmap ping request recovering from: " + e.displayText());
        complete(pending, Outcome{NmapPingResult::FAILED, winsockErrorCode(e.code())});
    }
    // A sweep queues thousands of requests in this mailbox at once, and the
    // select engine's readiness reply waits behind all of them; replies to
    // the first requests would overflow the socket's receive buffer (about
    // a hundred datagrams) before the pass that reads them. Draining here
    // costs one empty non-blocking receive when nothing has come.
    if (m_rawSocket) readReplies();
}

int NmapPingWorker::sendIcmp(const Poco::Net::IPAddress& ip, IcmpKind kind) {
    if (m_icmpDebug) log(6, icmpLogLine("send", ip.toString(), icmpRequestType(kind), 0));
    std::array<unsigned char, 20> packet{};
    int identifier = m_book.drawIdentifier();
    size_t length = buildIcmpRequest(kind, static_cast<uint16_t>(identifier), packet);
    m_rawSocket->sendTo(packet.data(), static_cast<int>(length), Poco::Net::SocketAddress(ip, 0), 0);
    return identifier;
}

void NmapPingWorker::waitUntil(int64_t deadline) {
    m_nextDeadline = deadline;
    int64_t timeoutMs = 0;
    if (deadline == PingBook::kNoDeadline) {
        timeoutMs = kIdleWaitMs;
    } else {
        timeoutMs = (deadline - Poco::Timestamp().epochMicroseconds()) / 1000;
        if (timeoutMs < 0) timeoutMs = 0;
    }
    SelecterBase::select(m_rawSocket, SelecterMessage::READ, timeoutMs);
}

void NmapPingWorker::readSwitches() {
    // Read per request, and a sweep sends thousands: every storage write
    // counts itself, so an unchanged count means unchanged switches, and a
    // switch set while the worker runs still counts from the next request.
    const uint64_t changes = Storage::changeCount();
    if (changes == m_switchesReadAt) return;
    m_switchesReadAt = changes;
    m_measureLatency = getConfigIntOr("ScanService.measure-latency", 0) != 0;
    m_checkCode = getConfigIntOr("ScanService.icmp-check-code", 0) != 0;
    m_icmpDebug = getConfigIntOr("ScanService.icmp-debug", 0) != 0;
    m_alwaysRead = getConfigIntOr("ScanService.always-read-icmp", 0) != 0;
}

void NmapPingWorker::receive(const SelecterMessage& message) {
    readSwitches();
    if (m_rawSocket && (message.ops() & SelecterMessage::READ) != 0) readReplies();
    expire();
    rearm();
}

void NmapPingWorker::readReplies() {
    std::array<unsigned char, 4096> buffer{};
    try {
        while (m_alwaysRead || !m_book.empty()) {
            Poco::Net::SocketAddress from;
            int length = m_rawSocket->receiveFrom(buffer.data(), static_cast<int>(buffer.size()), from, 0);
            if (length < 0) break;
            handleDatagram(buffer.data(), static_cast<size_t>(length), from.host());
        }
    } catch (const Poco::Exception&) {
        // An error pending on the socket ends this read; the next pass reads on.
    }
}

void NmapPingWorker::handleDatagram(const unsigned char* data, size_t length, const Poco::Net::IPAddress& source) {
    IcmpHeader header = parseIcmpHeader(data, length, m_mode == IcmpSocketMode::Raw);
    if (logLevel() >= 7) {
        log(7, "received packet from " + source.toString() + " with id " + std::to_string(header.identifier));
    }
    if (m_icmpDebug) log(6, icmpLogLine("receive", source.toString(), header.type, header.code));
    // A request is no reply: a local target makes the raw socket read our
    // own request back, and anyone may send a request with its source set
    // to a silent host's. Only an answer to one of our requests counts.
    if (isIcmpRequestType(header.type)) {
        if (!m_book.isOutstanding(header.identifier) && logLevel() >= 7) {
            log(7, "ignoring a request from " + source.toString());
        }
        return;
    }
    // An error is about the datagram it quotes: one about another program's
    // datagram (a closed port its UDP reached on the same host) says
    // nothing of our request.
    if (m_mode == IcmpSocketMode::Raw && isIcmpErrorType(header.type) &&
        (!isIcmpRequestType(header.quotedType) || !m_book.isOutstanding(header.quotedIdentifier))) {
        if (logLevel() >= 7) log(7, "ignoring an error from " + source.toString() + " about no request of ours");
        return;
    }
    bool unreachable = m_checkCode && (header.type == 3 || header.type == 11 || header.type == -1);
    // A raw socket sees the identifier and sequence of a reply: one that
    // answers none of our requests to that address (anyone can send an
    // echo reply with its source set to a silent host's) is no sign of
    // life. Ping sockets only hand over replies to their own requests.
    if (m_mode == IcmpSocketMode::Raw && isIcmpReplyType(header.type) &&
        (header.sequence != 0 || !m_book.findByIdentifier(header.identifier, source))) {
        if (logLevel() >= 7) log(7, "ignoring a reply from " + source.toString() + " to no request of ours");
        return;
    }
    // Ping sockets get identifiers from the kernel, so they match by address.
    if (m_measureLatency && !unreachable && m_mode == IcmpSocketMode::Raw) {
        std::optional<PingBook::Match> match = m_book.findByIdentifier(header.identifier, source);
        if (!match) return;
        int64_t latency = (Poco::Timestamp().epochMicroseconds() - match->sent) / 1000;
        if (latency > 2147483646) {
            complete(match->pending, Outcome{NmapPingResult::FAILED, INT_MAX});
        } else {
            complete(match->pending,
                     Outcome{NmapPingResult::ONLINE, 0, static_cast<int>(latency), header.type, header.code});
        }
        return;
    }
    auto [it, last] = m_book.byAddress(source);
    NmapPingResult::StatusType status = unreachable ? NmapPingResult::OFFLINE : NmapPingResult::ONLINE;
    while (it != last) it = complete(it, Outcome{status, 0, -1, header.type, header.code});
}

void NmapPingWorker::expire() {
    for (PingBook::PendingIt pending : m_book.expired(Poco::Timestamp().epochMicroseconds())) complete(pending, Outcome{NmapPingResult::OFFLINE});
}

void NmapPingWorker::rearm() {
    m_nextDeadline = PingBook::kNoDeadline;
    if (!m_rawSocket || (!m_alwaysRead && m_book.empty())) return;
    waitUntil(m_book.nextDeadline());
}

PingBook::PendingIt NmapPingWorker::complete(PingBook::PendingIt pending, const Outcome& outcome) {
    answer(pending->second.requestId, pending->second.requester, pending->second.address, outcome);
    return m_book.remove(pending);
}

void NmapPingWorker::answer(int32_t requestId, const ActorRef& requester, const InetAddr& address,
                            const Outcome& outcome) {
    auto message = newMessage(requestId);
    NmapPingResult* result = message->protocol.mutable_v1()->mutable_nmap()->mutable_ping_result();
    *result->mutable_address() = address;
    result->set_status(outcome.status);
    if (outcome.failure != 0) result->set_failure(outcome.failure);
    if (outcome.latency != -1) result->set_latency(outcome.latency);
    if (outcome.type != -1) result->set_icmp_type(outcome.type);
    if (outcome.code != -1) result->set_icmp_code(outcome.code);
    tell(requester, std::move(message), self());
}

void NmapPingWorker::receive(const TestProtobuf&) {
    auto reply = newMessage(Message::kInternalId);
    TestProtobuf* test = reply->protocol.mutable_v1()->mutable_internal()->mutable_test();
    test->set_op(TestProtobuf::TEST_VALUE);
    test->set_value(static_cast<int32_t>(m_book.pendingCount() + m_book.packetCount()));
    tell(sender(), std::move(reply), self());
}
