#include "agentlib/scan/PingWorker.h"

#include <Poco/Timestamp.h>

#include <sstream>

#include "agentlib/core/LogChannels.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/SessionMessages.h"

namespace {

// The queue before the scanning session connects has no bound (the cloud
// drives the rate); a line each time it passes ten times the last mark
// shows a session that never connects.
constexpr size_t kFirstPendingWarning = 1000;

}  // namespace

Props PingWorker::props(std::shared_ptr<ActorCell> agent, std::shared_ptr<ActorCell> nmapService) {
    return Props([agent, nmapService]() -> Actor* { return new PingWorker(agent, nmapService); });
}

PingWorker::PingWorker(ActorRef agent, ActorRef nmapService)
    : m_agent(std::move(agent)),
      m_nmapService(std::move(nmapService)),
      m_pendingWarnAt(kFirstPendingWarning),
      m_lastPing(Poco::Timestamp().epochMicroseconds()) {}

void PingWorker::postStop() {
    if (!m_nmapSession) return;
    tell(m_nmapSession, POISON_PILL, self());
    m_nmapSession.reset();
}

void PingWorker::receive(int, const GateMsg& message) {
    if (message.msg_case() != GateMsg::kCreateSession) {
        unhandled();
        return;
    }
    int32_t id = message.create_session();
    ActorRef agent = sender();
    tell(agent, makeAddEndpointMessage(id), self());
    auto connected = newMessage(id);
    connected->protocol.mutable_v1()->mutable_ping()->set_typ(PingMsg::CONNECTED);
    tell(agent, std::move(connected), self());
    tell(m_nmapService, currentMessage(), self());
}

void PingWorker::receive(const AgentProtobuf& message) {
    if (message.op() != AgentProtobuf::ADD_ENDPOINT) {
        unhandled();
        return;
    }
    if (logLevel() >= kLogDebug) log(kLogDebug, "Nmap session " + nameOf(sender()) + " connected");
    m_nmapSession = watch(sender());
    // Told to itself: they come after everything already in the mailbox.
    for (Pending& pending : m_pending) tell(self(), std::move(pending.message), pending.sender);
    m_pending.clear();
    m_pendingWarnAt = kFirstPendingWarning;
}

void PingWorker::receive(int id, const PingMsg& message) {
    if (!m_nmapSession) {
        queue();
        return;
    }
    if (message.typ() != PingMsg::PING) {
        unhandled();
        return;
    }
    passOn(id, message);
}

void PingWorker::queue() {
    m_pending.push_back(Pending{sender(), currentMessage()});
    if (m_pending.size() < m_pendingWarnAt) return;
    log(kLogWarning, "ping session " + std::to_string(currentMessage()->id) + ": " + std::to_string(m_pending.size()) +
                      " requests wait for the scanning session to connect");
    m_pendingWarnAt *= 10;
}

void PingWorker::passOn(int id, const PingMsg& ping) {
    m_lastPing = Poco::Timestamp().epochMicroseconds();
    auto request = newMessage(id);
    NmapMsg* nmap = request->protocol.mutable_v1()->mutable_nmap();
    if (ping.address().has_port()) {
        *nmap->mutable_port_open() = ping.address();
    } else {
        *nmap->mutable_ping()->mutable_address() = ping.address();
    }
    tell(m_nmapSession, std::move(request), self());
}

void PingWorker::receive(int id, const NmapMsg& message) {
    switch (message.msg_case()) {
        case NmapMsg::kPingResult:
        case NmapMsg::kPortResult:
            respond(id, message);
            break;
        case NmapMsg::kConnected:
            break;
        default:
            unhandled();
            break;
    }
}

void PingWorker::respond(int id, const NmapMsg& answer) {
    auto response = newMessage(id);
    PingMsg* ping = response->protocol.mutable_v1()->mutable_ping();
    ping->set_typ(PingMsg::PING_RESPONSE);
    if (answer.has_ping_result()) {
        const NmapPingResult& result = answer.ping_result();
        *ping->mutable_address() = result.address();
        ping->set_responded(result.status() == NmapPingResult::ONLINE);
        std::ostringstream line;
        line << (Poco::Timestamp().epochMicroseconds() - m_lastPing) / 1000 << " ms P ";
        printAddressState(line, result);
        logHealthCheck(line.str());
    } else {
        const NmapPortResult& result = answer.port_result();
        *ping->mutable_address() = result.address();
        ping->set_responded(result.success() && result.open());
    }
    tell(m_agent, std::move(response), self());
}
