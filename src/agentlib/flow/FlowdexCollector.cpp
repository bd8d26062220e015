#include "agentlib/flow/FlowdexCollector.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

#include "agent/v1/flow_raw.pb.h"
#include "agent/v1/udp.pb.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/core/PacketReader.h"
#include "agentlib/flow/DatagramKind.h"
#include "agentlib/flow/FlowClock.h"
#include "agentlib/flow/FlowLog.h"
#include "agentlib/flow/FlowTimers.h"
#include "agentlib/flow/SFlowDecoder.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/schemas/DebugString.h"

namespace {

constexpr uint32_t kSflowReportsPerMinute = 10;

uint32_t bigEndian32(const std::string& bytes) {
    PacketReader reader(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return reader.readU32();
}


// Writes `name` as a C array of the bytes, 16 to a line.
void dumpBytes(const char* name, const std::string& bytes) {
    std::ostringstream out;
    out << "static const unsigned char " << name << "[] = {\n  ";
    out << std::hex << std::setfill('0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out << "0x" << std::setw(2) << static_cast<unsigned>(static_cast<uint8_t>(bytes[i])) << ", ";
        if ((i + 1) % 16 == 0) out << "\n  ";
    }
    out << "\n}\n";
    std::cout << out.str();
}

std::string invalidPortLine(const std::string& token) { return "Invalid udp port token: \"" + token + "\""; }

}  // namespace

void FlowdexCollector::diagnostic(const std::string& text) {
    const int level = flowDiagnosticLevel();
    if (logLevel() >= level) log(level, text);
}

Props FlowdexCollector::props(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService) {
    return Props([oldForwarder, newForwarder, udpService]() -> Actor* {
        return new FlowdexCollector(oldForwarder, newForwarder, udpService);
    });
}

FlowdexCollector::FlowdexCollector(ActorRef oldForwarder, ActorRef newForwarder, ActorRef udpService)
    : m_oldForwarder(std::move(oldForwarder)),
      m_newForwarder(std::move(newForwarder)),
      m_portSet(std::move(udpService), UdpPortSet::Settings{nullptr, &invalidPortLine, nullptr}),
      m_disconnectedAt(FlowClock::nowUs()) {}

void FlowdexCollector::preStart() {
    tell(parent(), makeAddEndpointMessage(kSessionId), self());
    armRounds(kRounds);
}

const PeriodicRound<FlowdexCollector> FlowdexCollector::kRounds[5] = {
    {FlowTimers::dumpDeviceStatus, &FlowdexCollector::dumpDeviceStatus},
    {FlowTimers::refreshConfig, &FlowdexCollector::refreshBuckets},
    {FlowTimers::checkPortConfig, &FlowdexCollector::checkPortConfig},
    {FlowTimers::deviceStatsTimer, &FlowdexCollector::deviceStatsRound},
    {FlowTimers::sendAggregatedFlows, &FlowdexCollector::sendAggregatedFlows},
};

void FlowdexCollector::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (runRound(*this, kRounds, message)) return;
    if (message == FlowTimers::checkLookup()) {
        checkLookup();
    } else if (message == FlowTimers::collectorTimeout()) {
        onConnectionTimeout();
    }
}

void FlowdexCollector::checkPortConfig() {
    if (getConfigIntOr("FlowdexCollector.check-ports", 0) != 0 && m_enabled) m_portSet.bindMissing(m_udpPorts);
}

// ---- Ports ----

void FlowdexCollector::unbindAll() {
    m_portSet.releaseAll();
    if (m_status != FlowdexConfigured::DISABLED) m_status = FlowdexConfigured::DISCONNECTED;
    sendConfigured();
}

void FlowdexCollector::sendConfigured() {
    FlowdexMsg message;
    FlowdexConfigured* configured = message.mutable_configured();
    for (uint16_t port : m_portSet.ports()) configured->add_bound_port(port);
    configured->set_status(static_cast<FlowdexConfigured::Status>(m_status));
    toCloud(message);
}

void FlowdexCollector::toCloud(const FlowdexMsg& flowdex) {
    auto message = newMessage(kSessionId);
    *message->protocol.mutable_v1()->mutable_flowdex() = flowdex;
    tell(parent(), message, self());
}

void FlowdexCollector::applyConfig(const FlowdexConfig& config) {
    if (flowDiagnosticOn()) diagnostic("Received config update: " + shortDebugString(config, 0));
    if (config.msp_id() != m_mspId) {
        diagnostic("Updating msp ID: prev=" + std::to_string(m_mspId) + "; new=" + std::to_string(config.msp_id()));
        m_mspId = config.msp_id();
    }
    if (config.client_id() != m_clientId) {
        diagnostic("Updating client ID: prev=" + std::to_string(m_clientId) +
                   "; new=" + std::to_string(config.client_id()));
        m_clientId = config.client_id();
    }
    if (config.udp_ports() != m_udpPorts) {
        diagnostic("Updating udp ports: prev=" + m_udpPorts + "; new=" + config.udp_ports());
        m_udpPorts = config.udp_ports();
    }
    m_enabled = config.enabled();
    if (m_enabled) {
        m_portSet.apply(m_udpPorts);
        m_status = FlowdexConfigured::DISCONNECTED;
        sendConfigured();
    } else {
        m_status = FlowdexConfigured::DISABLED;
        unbindAll();
    }
}

void FlowdexCollector::receive(int, const FlowdexMsg& message) {
    switch (message.msg_case()) {
        case FlowdexMsg::kConfig:
            applyConfig(message.config());
            toForwarders(currentMessage());
            break;
        case FlowdexMsg::kDeviceStatus:
            applyDeviceStatus(message.device_status());
            break;
        default:
            unhandled();
            break;
    }
}

uint16_t FlowdexCollector::portOf(const ActorRef& listener) {
    const uint16_t port = m_portSet.portOf(listener);
    if (port == 0) log(4, "Packet received from unknown UDP actor");
    return port;
}

void FlowdexCollector::onBound(const InetAddr& local) {
    m_portSet.onBound(local);
    m_status = FlowdexConfigured::SENDING;
    sendConfigured();
}

void FlowdexCollector::receive(int, const UdpEvent& event) {
    switch (event.msg_case()) {
        case UdpEvent::kBound:
            onBound(event.bound());
            break;
        case UdpEvent::kUnbound:
            log(6, "unbound from udp " + nameOf(sender()));
            break;
        case UdpEvent::kCommandFailed: {
            const UdpCommand& command = event.command_failed();
            int port = command.has_bind() ? command.bind().local_address().port() : 0;
            log(4, "Failed to bind to port: " + std::to_string(port));
            break;
        }
        case UdpEvent::kReceived:
            onDatagram(event.received());
            break;
        default:
            unhandled();
            break;
    }
}

void FlowdexCollector::terminated() {
    if (!m_portSet.onTerminated()) return;
    if (m_portSet.empty()) m_status = FlowdexConfigured::DISCONNECTED;
    sendConfigured();
}

// ---- Datagrams ----

void FlowdexCollector::onDatagram(const UdpPacket& packet) {
    const std::string& payload = packet.payload();
    const uint64_t length = payload.size();
    const bool trace = m_settings.current().udpTrace;
    if (trace) {
        logUdpTrace("FX: RCV " + toString(packet.target()) + " -> 0.0.0.0:" + std::to_string(portOf(sender())) + "; " +
                    std::to_string(length) + " bytes");
    }
    InetAddr key = packet.target();
    key.clear_port();
    const int64_t now = FlowClock::nowUs();
    expireUnapproved(now);

    auto it = m_devices.find(key);
    if (it == m_devices.end()) {
        if (!makeRoom()) {
            // Only approved exporters fill the table: count the new ones,
            // say so once per report period.
            ++m_unrecordedPackets;
            if (!m_unrecordedLogged) {
                log(4, "Device table full (" + std::to_string(m_devices.size()) +
                           " approved devices); dropping datagrams from " + toString(key) +
                           " and other new exporters without a lookup");
                m_unrecordedLogged = true;
            }
        } else {
            diagnostic("Dropping packet; sending request for approval to server");
            const auto sourcePort = static_cast<uint16_t>(packet.target().port());
            const uint16_t localPort = portOf(sender());
            auto made = m_devices.emplace(key, FlowdexDevice(key, sourcePort, localPort, length, now)).first;
            m_unapproved.put(key, now);
            lookUpNewExporter(key, made->second);
        }
    } else {
        FlowdexDevice& device = it->second;
        if (device.approval != FlowdexDeviceStatus::APPROVED) m_unapproved.put(key, now);
        if (device.approval == FlowdexDeviceStatus::DETECTED && !device.lookupSent) lookUpNewExporter(key, device);
        device.pktsReceived += 1;
        device.bytesReceived += length;
        detectDataType(device, payload);
        if (length <= 4) {
            diagnostic("Received packet that is less than 4 bytes, can't get flow count. Dropping packet");
            countDropped(device, length);
        } else {
            const uint32_t v = bigEndian32(payload);
            if (logLevel() >= 8) {
                std::ostringstream line;
                line << "version: 0x" << std::hex << v;
                log(8, line.str());
            }
            const DatagramKind kind = sniffDatagram(reinterpret_cast<const uint8_t*>(payload.data()), length);
            if (kind == DatagramKind::Sflow) {
                handleSflowPacket(device, payload);
            } else if (kind == DatagramKind::Unknown) {
                countDropped(device, length);
            } else {
                handleNetflowPacket(device, payload);
            }
        }
    }
    if (trace) logUdpTrace("FX: ACK " + toString(packet.target()));
    sendAckNow(currentMessage());
}

void FlowdexCollector::countDropped(FlowdexDevice& device, uint64_t length) {
    device.pktsDropped += 1;
    device.bytesDropped += length;
}

void FlowdexCollector::detectDataType(FlowdexDevice& device, const std::string& datagram) {
    int32_t type = FlowdexDeviceConfiguration::UNKNOWN;
    switch (sniffDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size())) {
        case DatagramKind::Sflow:
            type = FlowdexDeviceConfiguration::SFLOW;
            break;
        case DatagramKind::NetflowV5:
            type = FlowdexDeviceConfiguration::NETFLOWV5;
            break;
        case DatagramKind::NetflowV9:
            type = FlowdexDeviceConfiguration::NETFLOWV9;
            break;
        case DatagramKind::Ipfix:
            type = FlowdexDeviceConfiguration::IPFIX;
            break;
        case DatagramKind::Unknown:
            break;
    }
    if (type == device.dataType) return;
    device.dataType = type;
    sendDeviceConfiguration(device);
}

void FlowdexCollector::handleNetflowPacket(FlowdexDevice& device, const std::string& datagram) {
    if (m_settings.current().dumpFlows) dumpBytes("netFlowPacket", datagram);
    const uint64_t length = datagram.size();
    device.parser.setLimits(templateLimits(device));
    try {
        device.parser.parse(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    } catch (const PacketReader::Exception& e) {
        diagnostic(std::string("Failed to parse packet: ") + e.what());
        device.pktsUnknown += 1;
        device.bytesUnknown += length;
        return;
    }
    const uint16_t n = device.parser.flowCount();
    device.flowsReceived += n;
    if (admitFlows(device, n)) {
        if (logLevel() >= 7) log(7, "Sending packet; " + device.printShort());
        forwardFlowRaw(device, datagram);
        return;
    }
    if (logLevel() >= 7) {
        log(7, "Dropping mspId=" + std::to_string(m_mspId) + ": " + std::to_string(n) + " v" +
                   std::to_string(device.parser.version()) + " flows; " + device.printShort());
    }
    device.pktsDropped += 1;
    device.flowsDropped += n;
    device.bytesDropped += length;
}

// ---- sFlow ----

bool FlowdexCollector::allowSflowReport(FlowdexDevice& device) {
    if (m_settings.current().sflowReportsUnlimited) return true;
    const int64_t now = FlowClock::nowUs();
    if (now - device.sflowReportWindowUs >= 60'000'000 || now < device.sflowReportWindowUs) {
        device.sflowReportWindowUs = now;
        device.sflowReports = 0;
    }
    return device.sflowReports < kSflowReportsPerMinute;
}

void FlowdexCollector::handleSflowPacket(FlowdexDevice& device, const std::string& datagram) {
    if (m_settings.current().dumpFlows) dumpBytes("sFlowPacket", datagram);
    // Nothing is aggregated for an exporter nobody approved: its samples
    // would only be dropped at the flush, and forged sources would hold
    // the aggregation tables meanwhile.
    if (device.approval != FlowdexDeviceStatus::APPROVED) {
        countDropped(device, datagram.size());
        return;
    }
    SFlowSampleContext context{};
    context.datagram = reinterpret_cast<const uint8_t*>(datagram.data());
    context.length = static_cast<uint32_t>(datagram.size());
    context.sourceAddressType = 1;
    std::memcpy(context.sourceAddress, device.address.addr().data(), std::min<size_t>(4, device.address.addr().size()));
    context.suppressReports = !allowSflowReport(device);

    const uint32_t n = m_sflowDecoder.decode(context, nullptr);
    if (context.reported) device.sflowReports += 1;
    if (n == 0) {
        diagnostic("Received sFlow packet with no valid NetFlow datagrams.");
        return;
    }
    if (flowDiagnosticOn()) {
        diagnostic("Received " + std::to_string(n) + " samples from " + std::to_string(device.deviceId) + " " +
                   toString(device.address));
    }
    // n is bounded by the datagram's length (a sample takes 8 bytes at least).
    std::vector<NetFlowV5Record> records(n);
    const uint32_t m = m_sflowDecoder.decode(context, records.data());
    if (context.reported) device.sflowReports += 1;
    if (m != n) {
        diagnostic("NetFlow packet count (" + std::to_string(n) + ") does not match sFlow sample count (" +
                   std::to_string(m) + ")");
    }
    if (m_settings.current().sflowAggregation) {
        aggregateSflowRecords(device, records);
        return;
    }
    for (uint32_t i = 0; i < m; ++i) {
        if (!records[i].usable()) {
            diagnostic("skipping null packet");
            continue;
        }
        handleNetflowPacket(device, std::string(reinterpret_cast<const char*>(records[i].bytes),
                                                NetFlowV5Record::kDatagramSize));
    }
}

void FlowdexCollector::aggregateSflowRecords(FlowdexDevice& device, const std::vector<NetFlowV5Record>& records) {
    const int32_t maxFlows = m_settings.current().maxAggregatedFlows;
    for (const NetFlowV5Record& record : records) {
        if (!record.usable()) continue;
        // A full table is sent early rather than grown without bound.
        if (maxFlows > 0 && device.aggregated.size() >= static_cast<size_t>(maxFlows) &&
            device.aggregated.isNew(record)) {
            if (flowDiagnosticOn()) {
                diagnostic("Aggregated flows for " + std::to_string(device.deviceId) + " reached " +
                           std::to_string(maxFlows) + "; sending them early");
            }
            flushAggregated(device);
        }
        device.aggregated.add(record);
    }
}

void FlowdexCollector::flushAggregated(FlowdexDevice& device) {
    const int64_t nowUs = FlowClock::nowUs();
    const auto seconds = static_cast<uint32_t>(nowUs / 1'000'000);
    const auto micros = static_cast<uint32_t>(nowUs % 1'000'000);
    device.aggregated.flush(device.flowSequence, seconds, micros,
                            [&](const std::string& datagram, uint32_t) { handleNetflowPacket(device, datagram); });
}

void FlowdexCollector::sendAggregatedFlows() {
    for (auto& [key, device] : m_devices) {
        if (device.aggregated.empty()) continue;
        if (flowDiagnosticOn()) {
            diagnostic("Sending aggregated flows for: " + std::to_string(device.deviceId) + " (" +
                       toString(device.address) + ")");
        }
        flushAggregated(device);
    }
}

void FlowdexCollector::forwardFlowRaw(const FlowdexDevice& device, const std::string& datagram) {
    auto message = newMessage(Message::kInternalId);
    FlowRaw* flow = message->protocol.mutable_v1()->mutable_internal()->mutable_flow();
    flow->set_flow(datagram);
    flow->set_msp_id(static_cast<uint64_t>(m_mspId));
    flow->set_client_id(static_cast<uint64_t>(m_clientId));
    flow->set_exporter_id(static_cast<uint64_t>(device.deviceId));
    flow->set_sampling_rate(device.samplingRate);
    flow->set_simulated_sampling(device.simulatedSampling);
    flow->set_ingestion_time(FlowClock::nowUs() / 1'000'000);
    flow->set_exporter_src_addr(toString(device.address));
    flow->set_exporter_src_port(device.sourcePort);
    flow->set_exporter_dst_port(device.localPort);
    toForwarders(message);
}

void FlowdexCollector::toForwarders(const MessagePtr& message) {
    const FlowdexSettings& settings = m_settings.current();
    if (settings.oldCluster) tell(m_oldForwarder, message, self());
    if (settings.newCluster) tell(m_newForwarder, message, self());
}

// ---- The link to the cloud ----

void FlowdexCollector::receive(const AgentState& state) {
    if (getConfigIntOr("FlowdexCollector.handle-agent-state-changes", 0) == 0) return;
    switch (state.state()) {
        case AgentState::CONNECTED:
            if (m_timedOut) {
                m_timedOut = false;
                if (m_enabled) {
                    m_portSet.bindAll(m_udpPorts);
                }
            }
            m_connected = true;
            break;
        case AgentState::DISCONNECTED:
            m_connected = false;
            if (m_enabled) {
                m_disconnectedAt = FlowClock::nowUs();
                FlowTimers::collectorTimeout.scheduleOnSelf();
            }
            break;
        case AgentState::APPROVED:
            break;
        case AgentState::NOT_APPROVED:
            if (m_enabled) unbindAll();
            break;
        default:
            log(7, "Unknown agent state received");
            break;
    }
}

void FlowdexCollector::onConnectionTimeout() {
    if (m_connected) return;
    const int64_t elapsedMs = (FlowClock::nowUs() - m_disconnectedAt) / 1000;
    if (elapsedMs < FlowTimers::collectorTimeout.periodMs()) return;
    diagnostic("Connection timeout; unbinding from UDP ports");
    unbindAll();
    m_timedOut = true;
}
