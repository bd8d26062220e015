#include "agentlib/syslog/UnknownDevices.h"

#include <algorithm>

#include "agentlib/core/Config.h"

namespace ravlin {

void UnknownDevices::keep(std::string& into, std::string_view payload) {
    const int32_t limit = std::max<int32_t>(0, getConfigIntOr("Ravlin.unknown-device-message-bytes", kDefaultMessageBytes));
    into.assign(payload.data(), std::min<size_t>(payload.size(), size_t(limit)));
}

bool UnknownDevices::update(InetAddr const& source, std::string_view payload) {
    auto it = m_entries.find(source);
    if (it == m_entries.end()) return false;
    keep(it->second.lastMessage, payload);
    return true;
}

void UnknownDevices::insert(InetAddr const& source, std::string_view payload) {
    const size_t cap = size_t(std::max<int32_t>(1, getConfigIntOr("Ravlin.max-unknown-devices", kDefaultMaxEntries)));
    while (m_entries.size() >= cap && !m_byAge.empty()) {
        auto oldest = m_byAge.begin();
        m_entries.erase(oldest->second);
        m_byAge.erase(oldest);
        ++m_evictions;
    }
    const uint64_t order = m_nextOrder++;
    auto [it, added] = m_entries.try_emplace(source);
    if (!added) m_byAge.erase(it->second.order);
    it->second.order = order;
    keep(it->second.lastMessage, payload);
    m_byAge.emplace(order, source);
}

void UnknownDevices::erase(InetAddr const& source) {
    auto it = m_entries.find(source);
    if (it == m_entries.end()) return;
    m_byAge.erase(it->second.order);
    m_entries.erase(it);
}

bool UnknownDevices::allowReport() {
    const int32_t limit = getConfigIntOr("Ravlin.unknown-device-reports-per-period", kDefaultReportsPerPeriod);
    if (limit <= 0 || m_reportsThisPeriod < limit) {
        ++m_reportsThisPeriod;
        return true;
    }
    ++m_reportsHeldBack;
    ++m_reportsHeldBackTotal;
    return false;
}

uint64_t UnknownDevices::endReportPeriod() {
    const uint64_t heldBack = m_reportsHeldBack;
    m_reportsThisPeriod = 0;
    m_reportsHeldBack = 0;
    return heldBack;
}

void UnknownDevices::forEach(const std::function<void(InetAddr const&, std::string const&)>& visit) const {
    for (const auto& [address, entry] : m_entries) visit(address, entry.lastMessage);
}

}  // namespace ravlin
