#pragma once
// Exporter addresses in the order of one time each, one entry per address:
// the collector's unapproved devices by when they were last seen (the first
// to give way and to age out), and its pending lookups by when their check
// falls due. Entering an address again moves it to the back with its new
// time, so the times grow from front to back as long as callers pass
// growing times.

#include <cstdint>
#include <list>
#include <map>
#include <utility>

#include "agent/v1/common.pb.h"
#include "agentlib/net/InetAddrText.h"

class AddressQueue {
public:
    void put(const InetAddr& address, int64_t timeUs);
    void remove(const InetAddr& address);
    bool contains(const InetAddr& address) const { return m_where.count(address) != 0; }
    bool empty() const { return m_order.empty(); }
    size_t size() const { return m_order.size(); }
    // Only when not empty.
    const InetAddr& front() const { return m_order.front().first; }
    int64_t frontTimeUs() const { return m_order.front().second; }
    void popFront();

private:
    using Order = std::list<std::pair<InetAddr, int64_t>>;
    Order m_order;
    std::map<InetAddr, Order::iterator> m_where;
};
