#include "agentlib/syslog/DeviceAddressIndex.h"

namespace ravlin {

namespace {

bool onlyAddressBytes(InetAddr const& address) {
    return address.port() == 0 && address.mask() == 0 && address.hostname().empty();
}

}  // namespace

void DeviceAddressIndex::rebuild(std::map<int64_t, DevicePtr> const& devices) {
    m_devices = &devices;
    m_byAddress.clear();
    // Ascending ids: the first device to claim an address keeps it.
    for (const auto& [id, device] : devices) {
        for (const InetAddr& address : device->addresses()) {
            if (onlyAddressBytes(address)) m_byAddress.emplace(address.addr(), device.get());
        }
    }
}

Device* DeviceAddressIndex::find(InetAddr const& source) const {
    if (onlyAddressBytes(source)) {
        auto it = m_byAddress.find(source.addr());
        return it == m_byAddress.end() ? nullptr : it->second;
    }
    if (!m_devices) return nullptr;
    for (const auto& [id, device] : *m_devices) {
        if (device->hasAddress(source)) return device.get();
    }
    return nullptr;
}

}  // namespace ravlin
