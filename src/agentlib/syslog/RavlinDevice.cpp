#include "agentlib/syslog/RavlinDevice.h"

#include <algorithm>
#include <ostream>

#include "agentlib/net/InetAddrText.h"

namespace ravlin {

bool Device::hasAddress(InetAddr const& address) const {
    return std::any_of(m_addresses.begin(), m_addresses.end(),
                       [&](InetAddr const& own) { return own == address; });
}

void Device::addFilter(syslog::FilterPtr filter) {
    if (auto const* severity = dynamic_cast<syslog::SeverityFilter const*>(filter.get())) {
        m_severityMask |= severity->mask();
    } else if (filter) {
        m_otherFilters = true;
    }
    m_filters.push_back(std::move(filter));
}

void Device::setAddresses(std::vector<InetAddr> addresses) {
    m_addresses = std::move(addresses);
    m_addressTexts.clear();
    for (const InetAddr& address : m_addresses) {
        InetAddr bytesOnly;
        bytesOnly.set_addr(address.addr());
        m_addressTexts.push_back(toString(bytesOnly));
    }
}

void Device::resizeLimiter(int32_t burstMultiplier) { m_limiter.resize(burstMultiplier); }

DevicePtr makeDevice(RavlinDeviceStatus const& status, int32_t burstMultiplier) {
    auto device = std::make_shared<Device>(status.device_id());
    device->setApprovalState(status.status());
    device->setAddresses({status.source_address().begin(), status.source_address().end()});
    if (status.has_severity_filter()) {
        const auto& f = status.severity_filter();
        const bool bits[8] = {f.emergency(), f.alert(),  f.critical(),      f.error(),
                              f.warning(),   f.notice(), f.informational(), f.debug()};
        int mask = 0;
        for (int n = 0; n < 8; ++n) {
            if (bits[n]) mask |= 1 << n;
        }
        device->addFilter(std::make_shared<syslog::SeverityFilter>(mask));
    }
    if (status.has_rate_limiter()) {
        // The wire value is unsigned; 2^31 and above read as negative and
        // leave the device unlimited.
        const auto rate = static_cast<int32_t>(status.rate_limiter().max_packets_per_sec());
        const int32_t burst = TokenBucket::burstSize(rate, burstMultiplier);
        TokenBucket& limiter = device->limiter();
        limiter.setRefillRate(rate);
        limiter.setSize(burst);
        limiter.setTokens(rate > 0 ? burst : rate);
    }
    return device;
}

std::ostream& operator<<(std::ostream& out, Device const& device) {
    out << "Device: " << device.id() << "; approvalState = " << device.approvalState() << "; ip addresses = { ";
    for (const InetAddr& address : device.addresses()) out << address << ", ";
    out << "}; filters = { ";
    for (const auto& filter : device.filters()) {
        filter->print(out);
        out << ", ";
    }
    out << "}; limiter = { ";
    device.limiter().print(out);
    out << "}; lastMessage = " << device.lastMessage();
    return out;
}

}  // namespace ravlin
