#include "agentlib/syslog/RavlinSession.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/PlatformPorts.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/syslog/SyslogLog.h"
#include "agentlib/syslog/SyslogTimers.h"

using syslog::logRoutine;

namespace {

std::string invalidSyslogPortLine(std::string const& item) {
    return "Skipping invalid syslog port '" + item + "' in RavlinCollector.udp-ports";
}

void logPortChange(std::string const& text) {
    logRoutine([&] { return text; });
}

std::string configuredSyslogPorts() { return getConfigStringOr("RavlinCollector.udp-ports"); }

}  // namespace

Props RavlinSession::props(std::shared_ptr<ActorCell> agent, std::shared_ptr<ActorCell> oldForwarder,
                           std::shared_ptr<ActorCell> newForwarder, std::shared_ptr<ActorCell> udpService) {
    return Props([=]() -> Actor* { return new RavlinSession(agent, oldForwarder, newForwarder, udpService); });
}

RavlinSession::RavlinSession(ActorRef agent, ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService)
    : m_agent(std::move(agent)),
      m_oldForwarder(std::move(oldForwarder)),
      m_newForwarder(std::move(newForwarder)),
      m_portSet(std::move(udpService), UdpPortSet::Settings{&platformUdpPort, &invalidSyslogPortLine, &logPortChange}) {}

void RavlinSession::preStart() {
    m_localEnabled = getConfigIntOr("Ravlin.enable", 1) != 0;
    armRounds(kRounds);
}

const PeriodicRound<RavlinSession> RavlinSession::kRounds[5] = {
    {SyslogTimers::refreshConfig, &RavlinSession::refreshConfig},
    {SyslogTimers::deviceStatsTimer, &RavlinSession::sendDeviceStatistics},
    {SyslogTimers::unknownDeviceTimer, &RavlinSession::reportUnknownDevices},
    {SyslogTimers::logStateTimer, &RavlinSession::logState},
    {SyslogTimers::checkPortConfig, &RavlinSession::checkPortConfig},
};

void RavlinSession::postStop() { m_portSet.releaseAll(); }

void RavlinSession::receive(int, const GateMsg& message) {
    if (!message.has_create_session()) {
        unhandled();
        return;
    }
    m_sessionId = message.create_session();
    // Both to the agent, in this order: the id is registered before the
    // reply under it is routed.
    tell(sender(), makeAddEndpointMessage(m_sessionId), self());
    auto connected = newMessage(m_sessionId);
    connected->protocol.mutable_v1()->mutable_ravlin()->mutable_connected();
    tell(m_agent, connected, self());
}

void RavlinSession::receive(int, const RavlinMsg& message) {
    switch (message.msg_case()) {
        case RavlinMsg::kConfig: receiveConfig(message.config()); return;
        case RavlinMsg::kDeviceStatus: receiveDeviceStatus(message.device_status()); return;
        default: unhandled(); return;
    }
}

// The bound sessions' own registrations.
void RavlinSession::receive(const AgentProtobuf&) {}

void RavlinSession::receiveConfig(const RavlinConfig& config) {
    logRoutine([] { return "Received configuration messsage"; });
    if (config.msp_id() >= 1 && config.msp_id() != m_mspId) {
        logRoutine([&] {
            return "Configured for new MSP; prev=" + std::to_string(m_mspId) + " new=" + std::to_string(config.msp_id());
        });
        m_mspId = config.msp_id();
    }
    if (config.client_id() >= 1 && config.client_id() != m_clientId) {
        logRoutine([&] {
            return "Configured for new Client; prev=" + std::to_string(m_clientId) +
                   " new=" + std::to_string(config.client_id());
        });
        m_clientId = config.client_id();
    }
    if (config.enabled() != m_cloudEnabled) {
        logRoutine([&] {
            return std::string("Toggling Ravlin: prev=") + (m_cloudEnabled ? "1" : "0") +
                   "; new=" + (config.enabled() ? "1" : "0") + "; config=" + (m_localEnabled ? "1" : "0");
        });
        updatePorts(config.enabled() && m_localEnabled);
        m_cloudEnabled = config.enabled();
    }
    if (getConfigIntOr("Ravlin.enable-new-cluster", 1) != 0) tell(m_newForwarder, currentMessage(), self());
}

void RavlinSession::updatePorts(bool listen) {
    if (listen) {
        m_portSet.apply(configuredSyslogPorts());
        return;
    }
    logRoutine([] { return "Disconnecting from ports"; });
    m_portSet.releaseAll();
}

void RavlinSession::receive(int, const UdpEvent& event) {
    switch (event.msg_case()) {
        case UdpEvent::kReceived: receiveDatagram(event.received()); return;
        case UdpEvent::kBound: m_portSet.onBound(event.bound()); return;
        case UdpEvent::kUnbound:
            if (logLevel() >= 6) log(6, "unbound from udp " + nameOf(sender()));
            return;
        case UdpEvent::kCommandFailed:
            if (logLevel() >= 4) log(4, "udp command failed: " + shortDebugString(event.command_failed(), 0));
            return;
        default: unhandled(); return;
    }
}

void RavlinSession::terminated() { m_portSet.onTerminated(); }

// A singleton that is none of the rounds is ignored.
void RavlinSession::receiveSingleton(std::shared_ptr<Message const> const& message) {
    runRound(*this, kRounds, message);
}

void RavlinSession::reportUnknownDevices() {
    if (const uint64_t heldBack = m_unknownDevices.endReportPeriod(); heldBack > 0) {
        log(4, "Reports of " + std::to_string(heldBack) +
                   " unknown senders held back in the last period; the table report names those still held");
    }
    m_unknownDevices.forEach([this](InetAddr const& source, std::string const&) { sendDeviceUnknown(source); });
}

void RavlinSession::refreshConfig() {
    const bool enabled = getConfigIntOr("Ravlin.enable", 1) != 0;
    if (enabled != m_localEnabled) updatePorts(m_cloudEnabled && enabled);
    m_localEnabled = enabled;
    const int32_t multiplier = getConfigIntOr("Ravlin.device-rate-limit-burst-multiplier", 10);
    for (const auto& [id, device] : m_devices) device->resizeLimiter(multiplier);
}

void RavlinSession::checkPortConfig() {
    if (getConfigIntOr("Ravlin.check-ports", 0) == 0 || !m_localEnabled || !m_cloudEnabled) return;
    m_portSet.bindMissing(configuredSyslogPorts());
}

void RavlinSession::logState() {
    std::ostringstream text;
    text << "--- Session Report ---\n";
    text << "Domain Prefix: " << getConfigStringOr("domain-prefix") << "\n";
    text << "Bound Ports: " << m_portSet.portsText() << "\n";
    for (const auto& [id, device] : m_devices) text << *device << "\n";
    m_unknownDevices.forEach([&](InetAddr const& address, std::string const& last) {
        text << "Unknown Device: ip address = " << address << "; lastMessage = " << last << "\n";
    });
    if (m_unknownDevices.evictions() > 0) {
        text << "Unknown Devices Evicted: " << m_unknownDevices.evictions() << "\n";
    }
    if (m_unknownDevices.reportsHeldBack() > 0) {
        text << "Unknown Device Reports Held Back: " << m_unknownDevices.reportsHeldBack() << "\n";
    }
    logSyslog(text.str());
}
