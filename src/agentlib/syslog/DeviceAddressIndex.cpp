#include "agentlib/syslog/DeviceAddressIndex.h"

#include <cstring>

namespace ravlin {

namespace {

bool onlyAddressBytes(InetAddr const& address) {
    return address.port() == 0 && address.mask() == 0 && address.hostname().empty();
}

}  // namespace

DeviceAddressIndex::Key DeviceAddressIndex::keyOf(std::string_view bytes) {
    Key key;
    key.length = static_cast<uint32_t>(bytes.size());
    unsigned char buffer[kMaxKeyBytes] = {};
    std::memcpy(buffer, bytes.data(), bytes.size());
    std::memcpy(&key.low, buffer, 8);
    std::memcpy(&key.high, buffer + 8, 8);
    return key;
}

uint64_t DeviceAddressIndex::hashOf(Key const& key) {
    // Both halves and the length folded, then mixed so that addresses that
    // differ only in their last byte spread over the whole table.
    uint64_t h = key.low * 0x9E3779B97F4A7C15ull ^ (key.high + key.length) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return h;
}

void DeviceAddressIndex::insert(std::string const& bytes, Device* device, std::string const* text) {
    if (bytes.size() > kMaxKeyBytes) {
        m_long.emplace(bytes, Match{device, text});
        return;
    }
    const Key key = keyOf(bytes);
    const size_t mask = m_slots.size() - 1;
    for (size_t at = hashOf(key) & mask;; at = (at + 1) & mask) {
        Slot& slot = m_slots[at];
        if (slot.device == nullptr) {
            slot.key = key;
            slot.device = device;
            slot.text = text;
            ++m_count;
            return;
        }
        // Ascending ids: the first device to claim an address keeps it.
        if (slot.key == key) return;
    }
}

void DeviceAddressIndex::rebuild(std::map<int64_t, DevicePtr> const& devices) {
    m_devices = &devices;
    size_t listed = 0;
    for (const auto& [id, device] : devices) listed += device->addresses().size();
    size_t size = 16;
    while (size < 2 * listed) size *= 2;
    m_slots.assign(size, Slot{});
    m_long.clear();
    m_count = 0;
    for (const auto& [id, device] : devices) {
        const std::vector<InetAddr>& addresses = device->addresses();
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (onlyAddressBytes(addresses[i])) insert(addresses[i].addr(), device.get(), &device->addressText(i));
        }
    }
}

DeviceAddressIndex::Match DeviceAddressIndex::findAddress(std::string_view addressBytes) const {
    if (addressBytes.size() > kMaxKeyBytes) {
        auto it = m_long.find(std::string(addressBytes));
        return it == m_long.end() ? Match{} : it->second;
    }
    if (m_count == 0) return {};
    const Key key = keyOf(addressBytes);
    const size_t mask = m_slots.size() - 1;
    for (size_t at = hashOf(key) & mask;; at = (at + 1) & mask) {
        const Slot& slot = m_slots[at];
        if (slot.device == nullptr) return {};
        if (slot.key == key) return Match{slot.device, slot.text};
    }
}

Device* DeviceAddressIndex::find(InetAddr const& source) const {
    if (onlyAddressBytes(source)) return findAddress(source.addr()).device;
    if (!m_devices) return nullptr;
    for (const auto& [id, device] : *m_devices) {
        if (device->hasAddress(source)) return device.get();
    }
    return nullptr;
}

}  // namespace ravlin
