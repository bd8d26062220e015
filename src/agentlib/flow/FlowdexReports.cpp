// The flow collector's reports: the device configurations and the ingress
// and egress statistics it sends the cloud, and the session report of the
// flow log.

#include "agentlib/flow/FlowdexCollector.h"

#include <sstream>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/core/LogChannels.h"
#include "agentlib/flow/FlowClock.h"

void FlowdexCollector::deviceStatsRound() {
    expireUnapproved(FlowClock::nowUs());
    sendDeviceStatistics();
}

void FlowdexCollector::sendDeviceConfiguration(const FlowdexDevice& device) {
    if (device.deviceId < 0 || device.approval == FlowdexDeviceStatus::NOT_APPROVED) return;
    FlowdexMsg message;
    FlowdexDeviceConfiguration* config = message.mutable_device_config();
    config->set_device_id(device.deviceId);
    config->set_device_status(static_cast<FlowdexDeviceConfiguration::DeviceStatus>(device.deviceStatus));
    config->set_data_type(static_cast<FlowdexDeviceConfiguration::DataType>(device.dataType));
    toCloud(message);
}

void FlowdexCollector::sendDeviceStatistics() {
    if (m_unrecordedPackets > 0) {
        log(4, std::to_string(m_unrecordedPackets) + " datagrams from new exporters dropped: device table full");
        m_unrecordedPackets = 0;
    }
    if (m_lookupsHeldBack > 0) {
        log(4, "Lookups of " + std::to_string(m_lookupsHeldBack) +
                   " new exporters held back: more new exporters than the lookup rate; asked when they send again");
        m_lookupsHeldBack = 0;
    }
    m_unrecordedLogged = false;
    if (!m_enabled || m_devices.empty()) return;
    const int64_t timestamp = FlowClock::nowUs() / 1000;
    FlowdexMsg ingress;
    FlowdexIngressStatistics* stats = ingress.mutable_ingress_stats();
    stats->set_timestamp(timestamp);
    for (auto& [key, device] : m_devices) {
        FlowdexIngressStatisticsEntry* entry = stats->add_ingress_stats_entry();
        *entry->mutable_device_addr() = key;
        entry->set_bytes_received(static_cast<int64_t>(device.bytesReceived));
        entry->set_bytes_dropped(static_cast<int64_t>(device.bytesDropped));
        entry->set_packets_received(static_cast<int64_t>(device.pktsReceived));
        entry->set_packets_dropped(static_cast<int64_t>(device.pktsDropped));
        entry->set_flows_received(static_cast<int64_t>(device.flowsReceived));
        entry->set_flows_dropped(static_cast<int64_t>(device.flowsDropped));
        device.resetStats();
    }
    toCloud(ingress);
    FlowdexMsg egress;
    FlowdexEgressStatistics* out = egress.mutable_egress_stats();
    out->set_timestamp(timestamp);
    out->set_uncompressed_bytes_sent(static_cast<int64_t>(m_uncompressedBytesSent));
    out->set_compressed_bytes_sent(static_cast<int64_t>(m_compressedBytesSent));
    out->set_packets_sent(static_cast<int64_t>(m_packetsSent));
    toCloud(egress);
    resetEgressTotals();
}

void FlowdexCollector::resetEgressTotals() {
    m_packetsSent = 0;
    m_uncompressedBytesSent = 0;
    m_compressedBytesSent = 0;
}

void FlowdexCollector::receive(const FlowdexEgressNotification& egress) {
    m_packetsSent += egress.packets_sent();
    m_uncompressedBytesSent += egress.uncompressed_bytes_sent();
    m_compressedBytesSent += egress.compressed_bytes_sent();
}

void FlowdexCollector::dumpDeviceStatus() {
    if (!m_enabled) return;
    std::ostringstream out;
    // The root sets "agent-domain-prefix"; "domain-prefix" wins when a
    // configuration names it.
    std::string prefix = getConfigStringOr("domain-prefix");
    if (prefix.empty()) prefix = getConfigStringOr("agent-domain-prefix");
    out << "---- Session Report --\n";
    out << "Domain Prefix: " << prefix << " (" << m_clientId << ")" << "\n";
    out << "Bound Ports: ";
    out << m_portSet.portsText();
    out << "\n";
    out << "Device Status:\n";
    for (auto& [key, device] : m_devices) {
        out << "\t";
        device.print(out);
        out << "\n";
    }
    out << "Devices: " << m_devices.size() << " (" << m_unapproved.size() << " not approved)\n";
    out << "Template Bytes: " << m_templateBudget.used() << "\n";
    logFlowdex(out.str());
}
