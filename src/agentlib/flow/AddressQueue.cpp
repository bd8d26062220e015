#include "agentlib/flow/AddressQueue.h"

void AddressQueue::put(const InetAddr& address, int64_t timeUs) {
    auto [it, added] = m_where.try_emplace(address);
    if (added) {
        it->second = m_order.emplace(m_order.end(), address, timeUs);
        return;
    }
    m_order.splice(m_order.end(), m_order, it->second);
    it->second->second = timeUs;
}

void AddressQueue::remove(const InetAddr& address) {
    auto it = m_where.find(address);
    if (it == m_where.end()) return;
    m_order.erase(it->second);
    m_where.erase(it);
}

void AddressQueue::popFront() {
    m_where.erase(m_order.front().first);
    m_order.pop_front();
}
