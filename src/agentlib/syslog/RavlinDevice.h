#pragma once
// One syslog device as the cloud announced it: approval, source addresses,
// severity filters, rate limit, and what happened to its datagrams since the
// last statistics report.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/v1/common.pb.h"
#include "agent/v1/ravlin.pb.h"
#include "agentlib/core/TokenBucket.h"
#include "agentlib/syslog/SyslogFilter.h"

namespace ravlin {

class Device {
public:
    // Reported as the statistic types 1 to 5, in this order.
    struct Stats {
        int32_t logsReceived = 0;
        int32_t logsSent = 0;
        int32_t logsDroppedUnapproved = 0;
        int32_t logsDroppedFiltered = 0;
        int32_t logsDroppedRateLimited = 0;
    };

    explicit Device(int64_t id) : m_id(id) {}

    int64_t id() const { return m_id; }
    int approvalState() const { return m_approvalState; }
    void setApprovalState(int state) { m_approvalState = state; }
    // Only APPROVED; any other value, listed or not, is not approved.
    bool isApproved() const { return m_approvalState == RavlinDeviceStatus::APPROVED; }

    std::vector<InetAddr> const& addresses() const { return m_addresses; }
    void setAddresses(std::vector<InetAddr> addresses);
    // Address i printed without port, prefix length or host name (its bytes
    // in decimal, as a datagram source of those bytes prints).
    std::string const& addressText(size_t i) const { return m_addressTexts[i]; }
    // Equal in address bytes, port, prefix length and host name.
    bool hasAddress(InetAddr const& address) const;

    std::vector<syslog::FilterPtr> const& filters() const { return m_filters; }
    void addFilter(syslog::FilterPtr filter);
    // Whether any filter matches: what firstMatchingFilter tells, from the
    // device's own bytes when every filter is a severity filter (their masks
    // joined), so the decision reads no filter object.
    bool filteredOut(SyslogPriority const& priority) const {
        if (m_otherFilters) return bool(syslog::firstMatchingFilter(priority, m_filters));
        const int severity = priority.severity();
        return severity >= 0 && ((m_severityMask >> severity) & 1) != 0;
    }

    TokenBucket& limiter() { return m_limiter; }
    TokenBucket const& limiter() const { return m_limiter; }
    // Size = refill × multiplier, worked out in 64 bits and kept within the
    // 32-bit range; tokens unchanged. Nothing for an unlimited bucket.
    void resizeLimiter(int32_t burstMultiplier);

    Stats& stats() { return m_stats; }
    Stats const& stats() const { return m_stats; }
    void resetStats() { m_stats = Stats{}; }

    std::string const& lastMessage() const { return m_lastMessage; }
    void setLastMessage(std::string_view payload) { m_lastMessage.assign(payload.data(), payload.size()); }

private:
    // What every datagram reads or writes first, side by side.
    int64_t m_id;
    int m_approvalState = RavlinDeviceStatus::NOT_APPROVED;
    int m_severityMask = 0;
    bool m_otherFilters = false;
    TokenBucket m_limiter;
    Stats m_stats;
    std::string m_lastMessage;
    std::vector<InetAddr> m_addresses;
    std::vector<std::string> m_addressTexts;
    std::vector<syslog::FilterPtr> m_filters;
};

using DevicePtr = std::shared_ptr<Device>;

// A fresh device from the cloud's status: approval, addresses, one severity
// filter when the status has one, a full limiter of rate m and burst
// m × multiplier when it has a rate limit (m taken as a signed 32-bit value:
// 0 drops everything, a negative m leaves the device unlimited).
DevicePtr makeDevice(RavlinDeviceStatus const& status, int32_t burstMultiplier);

// "Device: 7; approvalState = 1; ip addresses = { 192.0.2.7, }; filters = {
// severity=192, }; limiter = { tokens=50; size=50; refill=5}; lastMessage = ..."
std::ostream& operator<<(std::ostream& out, Device const& device);

}  // namespace ravlin
