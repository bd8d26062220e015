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
#include "agentlib/syslog/SyslogPorts.h"
#include "agentlib/syslog/SyslogTimers.h"

using syslog::logRoutine;

Props RavlinSession::props(std::shared_ptr<ActorCell> agent, std::shared_ptr<ActorCell> oldForwarder,
                           std::shared_ptr<ActorCell> newForwarder, std::shared_ptr<ActorCell> udpService) {
    return Props([=]() -> Actor* { return new RavlinSession(agent, oldForwarder, newForwarder, udpService); });
}

RavlinSession::RavlinSession(ActorRef agent, ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService)
    : m_agent(std::move(agent)),
      m_oldForwarder(std::move(oldForwarder)),
      m_newForwarder(std::move(newForwarder)),
      m_udpService(std::move(udpService)) {}

void RavlinSession::schedule(MessagePtr const& tick, const char* delayKey, int32_t defaultMs) {
    tellAfter(self(), tick, getConfigIntOr(delayKey, defaultMs), self());
}

void RavlinSession::preStart() {
    m_localEnabled = getConfigIntOr("Ravlin.enable", 1) != 0;
    schedule(SyslogTimers::refreshConfig(), "Ravlin.refresh-config-ms", 60000);
    schedule(SyslogTimers::deviceStatsTimer(), "Ravlin.device-stats-interval-ms", 60000);
    schedule(SyslogTimers::unknownDeviceTimer(), "Ravlin.unknown-device-interval-ms", 60000);
    schedule(SyslogTimers::logStateTimer(), "Ravlin.log-state-interval-ms", 600000);
    schedule(SyslogTimers::checkPortConfig(), "Ravlin.check-port-config-ms", 300000);
}

void RavlinSession::postStop() {
    for (const auto& [port, listener] : m_ports) stopListener(listener);
    m_ports.clear();
}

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

void RavlinSession::stopListener(const ActorRef& listener) {
    unwatch(listener);
    tell(listener, POISON_PILL, self());
}

void RavlinSession::updatePorts(bool listen) {
    if (!listen) {
        logRoutine([] { return "Disconnecting from ports"; });
        for (const auto& [port, listener] : m_ports) stopListener(listener);
        m_ports.clear();
        return;
    }
    const std::vector<std::string> items = syslog::splitPortList(getConfigStringOr("RavlinCollector.udp-ports"));
    for (auto it = m_ports.begin(); it != m_ports.end();) {
        const std::string text = std::to_string(it->first);
        if (std::find(items.begin(), items.end(), text) != items.end()) {
            ++it;
            continue;
        }
        logRoutine([&] { return "Unbinding from port " + text; });
        stopListener(it->second);
        it = m_ports.erase(it);
    }
    for (const std::string& item : items) {
        const std::optional<int> port = syslog::portOfItem(item);
        if (!port) {
            // One bad item must not take the other ports (and the session) down.
            if (logLevel() >= 4) log(4, "Skipping invalid syslog port '" + item + "' in RavlinCollector.udp-ports");
            continue;
        }
        if (m_ports.count(*port)) continue;
        logRoutine([&] { return "Binding to port " + item; });
        bindPort(*port);
    }
}

void RavlinSession::bindPort(int port) {
    auto request = newMessage(Message::kInternalId);
    UdpCreateBoundSession* create =
        request->protocol.mutable_v1()->mutable_udp_proxy_control()->mutable_create_bound_session();
    create->set_create_for(Message::kInternalId);
    InetAddr* local = create->mutable_bind()->mutable_local_address();
    local->set_addr(std::string(4, '\0'));
    local->set_port(platformUdpPort(port));
    tell(m_udpService, request, self());
}

void RavlinSession::receive(int, const UdpEvent& event) {
    switch (event.msg_case()) {
        case UdpEvent::kReceived: receiveDatagram(event.received()); return;
        case UdpEvent::kBound: {
            if (logLevel() >= 6) log(6, "bound to " + toString(event.bound()));
            watch(sender());
            m_ports[event.bound().port()] = sender();
            return;
        }
        case UdpEvent::kUnbound:
            if (logLevel() >= 6) log(6, "unbound from udp " + nameOf(sender()));
            return;
        case UdpEvent::kCommandFailed:
            if (logLevel() >= 4) log(4, "udp command failed: " + shortDebugString(event.command_failed(), 0));
            return;
        default: unhandled(); return;
    }
}

void RavlinSession::terminated() {
    for (auto it = m_ports.begin(); it != m_ports.end(); ++it) {
        if (it->second != sender()) continue;
        const int port = it->first;
        if (logLevel() >= 6) log(6, "udp port terminated; attempting to rebind to port " + std::to_string(port));
        m_ports.erase(it);
        bindPort(port);
        return;
    }
}

void RavlinSession::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message == SyslogTimers::refreshConfig()) {
        refreshConfig();
        schedule(message, "Ravlin.refresh-config-ms", 60000);
    } else if (message == SyslogTimers::deviceStatsTimer()) {
        sendDeviceStatistics();
        schedule(message, "Ravlin.device-stats-interval-ms", 60000);
    } else if (message == SyslogTimers::unknownDeviceTimer()) {
        if (const uint64_t heldBack = m_unknownDevices.endReportPeriod(); heldBack > 0) {
            log(4, "Reports of " + std::to_string(heldBack) +
                       " unknown senders held back in the last period; the table report names those still held");
        }
        m_unknownDevices.forEach([this](InetAddr const& source, std::string const&) { sendDeviceUnknown(source); });
        schedule(message, "Ravlin.unknown-device-interval-ms", 60000);
    } else if (message == SyslogTimers::logStateTimer()) {
        logState();
        schedule(message, "Ravlin.log-state-interval-ms", 600000);
    } else if (message == SyslogTimers::checkPortConfig()) {
        checkPortConfig();
        schedule(message, "Ravlin.check-port-config-ms", 300000);
    }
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
    for (const std::string& item : syslog::splitPortList(getConfigStringOr("RavlinCollector.udp-ports"))) {
        const std::optional<int> port = syslog::portOfItem(item);
        if (!port) continue;  // warned about when the ports were bound
        if (m_ports.count(uint16_t(platformUdpPort(*port)))) continue;
        if (logLevel() >= 6) log(6, "Rebinding on port " + item);
        bindPort(*port);
    }
}

void RavlinSession::logState() {
    std::ostringstream text;
    text << "--- Session Report ---\n";
    text << "Domain Prefix: " << getConfigStringOr("domain-prefix") << "\n";
    text << "Bound Ports: ";
    for (const auto& [port, listener] : m_ports) text << port << " ";
    text << "\n";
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
