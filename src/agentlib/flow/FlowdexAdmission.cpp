// The flow collector's admission: which exporters have a record and are
// asked about, what the cloud's verdict on them sets, and which of their
// flows pass the device's limit.

#include "agentlib/flow/FlowdexCollector.h"

#include <algorithm>
#include <climits>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/flow/FlowClock.h"
#include "agentlib/flow/FlowLog.h"
#include "agentlib/flow/FlowTimers.h"
#include "agentlib/schemas/DebugString.h"

namespace {

constexpr int32_t kDefaultLookupsPerSec = 100;

int32_t saturate32(uint64_t value) { return value > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value); }

}  // namespace

bool FlowdexCollector::admitFlows(FlowdexDevice& device, uint32_t flows) {
    if (m_mspId <= 0 || device.approval != FlowdexDeviceStatus::APPROVED) return false;
    const FlowdexSettings& settings = m_settings.current();
    if (!settings.flowLimiting) return true;
    uint64_t n = flows;
    if (device.simulatedSampling && device.samplingRate > 1) {
        // In 64 bits: a rate near 2^32 must not wrap the ceiling to 0.
        n = (uint64_t(device.samplingRate) + n - 1) / device.samplingRate;
    }
    // Every datagram costs a token at least: a count of 0 is the sender's
    // word, and the datagram is forwarded all the same.
    n = std::max<uint64_t>(n, 1);
    const bool ok = device.limiter.tryConsume(static_cast<int32_t>(static_cast<uint16_t>(n)));
    const int64_t now = FlowClock::nowUs();
    if (ok && !device.isLimited()) return true;
    if (!ok) {
        device.lastLimited = now;
        if (!device.isLimited()) {
            device.deviceStatus = FlowdexDeviceConfiguration::LIMITED;
            sendDeviceConfiguration(device);
            return false;
        }
    }
    const int64_t clearUs = int64_t(settings.limitClearMs) * 1000;
    if (now - device.lastLimited > clearUs) {
        device.deviceStatus = FlowdexDeviceConfiguration::SENDING;
        sendDeviceConfiguration(device);
    }
    return ok;
}

void FlowdexCollector::applyDeviceStatus(const FlowdexDeviceStatus& status) {
    if (flowDiagnosticOn()) diagnostic("Received device status update: " + shortDebugString(status, 0));
    if (!status.has_source_address()) return;
    const InetAddr& key = status.source_address();
    if (status.status() == FlowdexDeviceStatus::REMOVED) {
        auto it = m_devices.find(key);
        if (it == m_devices.end()) return;
        if (flowDiagnosticOn()) diagnostic("Removing device " + it->second.printShort());
        eraseDevice(key);
        return;
    }
    const bool approved = status.status() == FlowdexDeviceStatus::APPROVED;
    const int64_t now = FlowClock::nowUs();
    auto it = m_devices.find(key);
    if (it == m_devices.end()) {
        // An approved exporter takes a place even in a full table; another
        // verdict only where a record nobody approved gives way.
        if (!makeRoom() && !approved) {
            diagnostic("No place in the device table for the verdict on " + toString(key));
            return;
        }
        it = m_devices.emplace(key, FlowdexDevice(now)).first;
    }
    FlowdexDevice& device = it->second;
    if (approved) {
        m_unapproved.remove(key);
    } else {
        if (!m_unapproved.contains(key)) m_unapproved.put(key, now);
        device.parser.clearTemplates();
    }
    device.deviceId = status.device_id();
    device.address = key;
    device.approval = status.status();
    device.samplingRate = status.sampling_rate();
    device.simulatedSampling = status.simulated_sampling();
    // In 64 bits and saturated: a rate of 2^31 or more must not turn into a
    // negative (unlimited) bucket, nor the size wrap.
    const uint64_t rate = status.max_flows_per_sec();
    const int64_t multiplier = getConfigIntOr("FlowdexCollector.device-flow-limit-burst-multiplier", 30);
    const int32_t refill = saturate32(rate);
    device.limiter.setRefillRate(refill);
    device.limiter.setSize(TokenBucket::burstSize(int64_t(rate), multiplier));
    device.limiter.setTokens(refill);
    if (flowDiagnosticOn()) diagnostic("Updating device: " + device.printShort());
    if (status.status() != FlowdexDeviceStatus::NOT_APPROVED) sendDeviceConfiguration(device);
}

// A real exporter sends again and again, a forged source mostly once: those
// beyond the rate are asked about when they send again, so the lookups go
// to the senders that persist.
void FlowdexCollector::lookUpNewExporter(const InetAddr& key, FlowdexDevice& device) {
    const int32_t rate = getConfigIntOr("FlowdexCollector.max-lookups-per-sec", kDefaultLookupsPerSec);
    if (rate > 0) {
        const int32_t burst = saturate32(uint64_t(rate) * 10);
        m_newExporterLookups.setRefillRate(rate);
        if (m_newExporterLookups.size() != burst) {
            m_newExporterLookups.setSize(burst);
            if (m_newExporterLookups.tokens() < 0 || m_newExporterLookups.tokens() > burst) {
                m_newExporterLookups.setTokens(burst);
            }
        }
        if (!m_newExporterLookups.tryConsume()) {
            ++m_lookupsHeldBack;
            return;
        }
    }
    device.lookupSent = true;
    sendDeviceLookup(key);
}

void FlowdexCollector::sendDeviceLookup(const InetAddr& address) {
    FlowdexMsg message;
    InetAddr* source = message.mutable_device_lookup()->mutable_source_address();
    *source = address;
    source->clear_port();
    toCloud(message);
    // One pending check per address: a record made again while its check is
    // queued does not add a second one.
    if (m_pendingLookups.contains(address)) return;
    const int64_t intervalMs = getConfigIntOr("FlowdexCollector.device-lookup-check-interval-ms", 300000);
    m_pendingLookups.put(address, FlowClock::nowUs() + std::max<int64_t>(intervalMs, 0) * 1000);
    scheduleLookupCheck();
}

// One tick for the earliest check: a tick per lookup would let forged
// sources fill the timer queue.
void FlowdexCollector::scheduleLookupCheck() {
    if (m_lookupCheckScheduled || m_pendingLookups.empty()) return;
    const int64_t waitUs = m_pendingLookups.frontTimeUs() - FlowClock::nowUs();
    tellAfter(self(), FlowTimers::checkLookup(), std::max<int64_t>((waitUs + 999) / 1000, 0), self());
    m_lookupCheckScheduled = true;
}

void FlowdexCollector::checkLookup() {
    m_lookupCheckScheduled = false;
    const int64_t now = FlowClock::nowUs();
    std::vector<InetAddr> due;
    while (!m_pendingLookups.empty() && m_pendingLookups.frontTimeUs() <= now) {
        due.push_back(m_pendingLookups.front());
        m_pendingLookups.popFront();
    }
    for (const InetAddr& address : due) {
        auto it = m_devices.find(address);
        // Only an exporter still waiting for its verdict is asked again; one
        // the cloud removed is asked when it sends again.
        if (it == m_devices.end() || it->second.approval != FlowdexDeviceStatus::DETECTED) continue;
        diagnostic("No lookup response received from cloud for srcAddr=" + toString(address) + ". Retrying lookup");
        sendDeviceLookup(address);
    }
    scheduleLookupCheck();
}

bool FlowdexCollector::makeRoom() {
    const int32_t maxDevices = m_settings.current().maxDevices;
    if (maxDevices <= 0 || m_devices.size() < static_cast<size_t>(maxDevices)) return true;
    if (m_unapproved.empty()) return false;
    if (flowDiagnosticOn()) {
        diagnostic("Evicting unapproved device " + toString(m_unapproved.front()) + " for a new exporter");
    }
    eraseDevice(InetAddr(m_unapproved.front()));
    return true;
}

void FlowdexCollector::eraseDevice(const InetAddr& key) {
    m_devices.erase(key);
    m_unapproved.remove(key);
    m_pendingLookups.remove(key);
}

// Records nobody approved that sent nothing for the expiry go: a real
// exporter sends again and is looked up anew.
void FlowdexCollector::expireUnapproved(int64_t nowUs) {
    const int64_t expiryMs = m_settings.current().unapprovedExpiryMs;
    if (expiryMs <= 0) return;
    while (!m_unapproved.empty() && nowUs - m_unapproved.frontTimeUs() >= expiryMs * 1000) {
        if (flowDiagnosticOn()) diagnostic("Expiring unapproved device " + toString(m_unapproved.front()));
        eraseDevice(InetAddr(m_unapproved.front()));
    }
}

void FlowdexCollector::refreshBuckets() {
    for (auto& [key, device] : m_devices) {
        device.limiter.resize(getConfigIntOr("FlowdexCollector.device-flow-limit-burst-multiplier", 30));
    }
}

TemplateLimits FlowdexCollector::templateLimits(const FlowdexDevice& device) {
    const FlowdexSettings& settings = m_settings.current();
    m_templateBudget.setLimit(settings.maxTemplateBytes);
    TemplateLimits limits;
    limits.maxTemplates = settings.maxTemplates;
    limits.maxFields = settings.maxTemplateFields;
    limits.maxBytes = settings.maxDeviceTemplateBytes;
    limits.shared = &m_templateBudget;
    limits.keep = device.approval == FlowdexDeviceStatus::APPROVED;
    return limits;
}
