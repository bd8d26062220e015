// The session's ingest pipeline: device statuses, the per-datagram decision
// and the forwarder messages it produces.

#include <chrono>
#include <sstream>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/net/SessionMessages.h"
#include "agentlib/syslog/RavlinSession.h"
#include "agentlib/syslog/SyslogFilter.h"
#include "agentlib/syslog/SyslogLog.h"
#include "agentlib/syslog/SyslogPriority.h"

using syslog::logRoutine;
using syslog::v1::forwarder::DeviceStatistic;
using syslog::v1::forwarder::DeviceStatisticType;
using syslog::v1::forwarder::ForwarderMessage;

namespace {

int64_t wallClockMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

template <class Value>
std::string printed(Value const& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::shared_ptr<Message> forwarderMessage() { return newMessage(Message::kInternalId); }

ForwarderMessage& payloadOf(Message& message) {
    return *message.protocol.mutable_v1()->mutable_internal()->mutable_forwarder_message();
}

}  // namespace

void RavlinSession::receiveDeviceStatus(const RavlinDeviceStatus& status) {
    const int64_t id = status.device_id();
    if (id < 1) {
        logRoutine([&] { return "Received device_status for invalid device: " + std::to_string(id); });
        return;
    }
    if (!m_devices.count(id)) logRoutine([&] { return "Updating device; id=" + std::to_string(id); });
    ravlin::DevicePtr device =
        ravlin::makeDevice(status, getConfigIntOr("Ravlin.device-rate-limit-burst-multiplier", 10));
    m_devices[id] = device;
    m_deviceIndex.rebuild(m_devices);
    for (const InetAddr& address : status.source_address()) m_unknownDevices.erase(address);
    logRoutine([&] { return "Received status update for: { " + printed(*device) + " }"; });
}

void RavlinSession::receiveDatagram(const UdpPacket& packet) {
    if (!m_localEnabled || !m_cloudEnabled) {
        logRoutine([] { return "Dropping UDP packet; Ravlin is disabled."; });
        sendAckNow(currentMessage());
        return;
    }
    // A datagram source is address bytes and a port: its owner and printed
    // form come from the index without a copy of the address.
    const InetAddr& target = packet.target();
    const std::string_view payload = packet.payload();
    if (!target.has_mask() && !target.has_hostname()) {
        const ravlin::DeviceAddressIndex::Match match = m_deviceIndex.findAddress(target.addr());
        if (match.device) {
            ingest(*match.device, *match.text, payload);
            sendAckNow(currentMessage());
            return;
        }
    }
    InetAddr source = target;
    source.clear_port();
    if (ravlin::Device* device = m_deviceIndex.find(source)) {
        ingest(*device, toString(source), payload);
    } else if (!m_unknownDevices.update(source, payload)) {
        if (logLevel() >= 7) log(7, "Detected ip address from unknown device: '" + toString(source) + "'");
        if (m_unknownDevices.allowReport()) sendDeviceUnknown(source);
        m_unknownDevices.insert(source, payload);
    }
    sendAckNow(currentMessage());
}

void RavlinSession::ingest(ravlin::Device& device, std::string const& sourceText, std::string_view payload) {
    ravlin::Device::Stats& stats = device.stats();
    if (device.isApproved()) {
        const SyslogPriority priority = parseSyslogPriority(payload);
        if (device.filteredOut(priority)) {
            if (logLevel() >= 7) {
                const syslog::FilterPtr filter = syslog::firstMatchingFilter(priority, device.filters());
                std::ostringstream line;
                line << "Dropping syslog packet={ " << priority << " }; from device=" << device.id()
                     << "; matched filter = { ";
                filter->print(line);
                line << " }";
                log(7, line.str());
            }
            ++stats.logsDroppedFiltered;
        } else if (device.limiter().tryConsume()) {
            if (logLevel() >= 7) {
                log(7, "Sending syslog packet={ " + printed(priority) + " }; from device=" + std::to_string(device.id()));
            }
            ++stats.logsSent;
            sendLogRaw(device.id(), sourceText, payload);
        } else {
            if (logLevel() >= 7) {
                std::ostringstream line;
                line << "Dropping UDP packet; from device=" << device.id() << "; limiter={ ";
                device.limiter().print(line);
                line << " }";
                log(7, line.str());
            }
            ++stats.logsDroppedRateLimited;
        }
    } else {
        ++stats.logsDroppedUnapproved;
    }
    ++stats.logsReceived;
    device.setLastMessage(payload);
}

void RavlinSession::sendToForwarders(MessagePtr const& message) {
    if (getConfigIntOr("Ravlin.enable-old-cluster", 0) != 0) tell(m_oldForwarder, message, self());
    if (getConfigIntOr("Ravlin.enable-new-cluster", 1) != 0) tell(m_newForwarder, message, self());
}

void RavlinSession::sendLogRaw(int64_t deviceId, std::string const& source, std::string_view payload) {
    auto message = forwarderMessage();
    auto* raw = payloadOf(*message).mutable_log_raw();
    raw->set_log(payload.data(), payload.size());
    raw->set_msp_id(static_cast<uint64_t>(m_mspId));
    raw->set_client_id(static_cast<uint64_t>(m_clientId));
    raw->set_exporter_id(static_cast<uint64_t>(deviceId));
    raw->set_exporter_src_addr(source);
    raw->set_ingestion_time(wallClockMillis());
    sendToForwarders(message);
}

void RavlinSession::sendDeviceUnknown(InetAddr const& source) {
    auto message = forwarderMessage();
    auto* event = payloadOf(*message).mutable_event();
    event->set_client_id(m_clientId);
    event->set_domain_prefix(getConfigStringOr("domain-prefix"));
    event->mutable_device_unknown()->set_exporter_src_addr(toString(source));
    sendToForwarders(message);
}

void RavlinSession::sendDeviceStatistics() {
    const std::string domainPrefix = getConfigStringOr("domain-prefix");
    for (const auto& [id, device] : m_devices) {
        auto message = forwarderMessage();
        auto* report = payloadOf(*message).mutable_device_stats();
        report->set_timestamp(wallClockMillis());
        report->set_client_id(static_cast<uint64_t>(m_clientId));
        report->set_exporter_id(static_cast<uint64_t>(id));
        report->set_domain_prefix(domainPrefix);
        const ravlin::Device::Stats& stats = device->stats();
        const std::pair<DeviceStatisticType, int32_t> entries[] = {
            {syslog::v1::forwarder::COLLECTOR_LOGS_RECEIVED, stats.logsReceived},
            {syslog::v1::forwarder::COLLECTOR_LOGS_SENT, stats.logsSent},
            {syslog::v1::forwarder::COLLECTOR_LOGS_DROPPED_UNAPPROVED, stats.logsDroppedUnapproved},
            {syslog::v1::forwarder::COLLECTOR_LOGS_DROPPED_FILTERED, stats.logsDroppedFiltered},
            {syslog::v1::forwarder::COLLECTOR_LOGS_DROPPED_RATE_LIMITED, stats.logsDroppedRateLimited},
        };
        for (const auto& [type, value] : entries) {
            DeviceStatistic* entry = report->add_device_statistics();
            entry->set_type(type);
            entry->set_value(value);
        }
        device->resetStats();
        sendToForwarders(message);
    }
}
