#pragma once
// Source addresses that sent datagrams but belong to no device, with the last
// payload of each, in address order for the reports. Datagram sources are
// not authenticated, so the table is capped ("Ravlin.max-unknown-devices",
// default 10000): a new address beyond the cap evicts the address that was
// entered first, and the evictions are counted for the session report. The
// kept payload is cut to "Ravlin.unknown-device-message-bytes" (default
// 1024): it is only ever printed in that report.
//
// A sender rotating over more addresses than the table holds would make one
// report to the cloud per datagram: reports of new addresses are limited per
// period ("Ravlin.unknown-device-reports-per-period", default 100; 0 or
// less: no limit), and the ones held back are counted. An address held back
// is still in the table, so the periodic report of the whole table names it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agent/v1/common.pb.h"
#include "agentlib/net/InetAddrText.h"

namespace ravlin {

class UnknownDevices {
public:
    static constexpr int32_t kDefaultMaxEntries = 10000;
    static constexpr int32_t kDefaultMessageBytes = 1024;
    static constexpr int32_t kDefaultReportsPerPeriod = 100;

    // Updates the last payload of a known entry; false when the address has none.
    bool update(InetAddr const& source, std::string_view payload);
    // Enters a new address (after update said false), evicting the oldest
    // entries while the table is at its cap.
    void insert(InetAddr const& source, std::string_view payload);
    void erase(InetAddr const& source);

    void forEach(const std::function<void(InetAddr const&, std::string const&)>& visit) const;
    size_t size() const { return m_entries.size(); }
    uint64_t evictions() const { return m_evictions; }

    // Whether a new address may be reported now; false counts one held back.
    bool allowReport();
    // Ends the report period: the reports held back in it, then none.
    uint64_t endReportPeriod();
    uint64_t reportsHeldBack() const { return m_reportsHeldBackTotal; }

private:
    struct Entry {
        std::string lastMessage;
        uint64_t order = 0;
    };
    static void keep(std::string& into, std::string_view payload);

    std::map<InetAddr, Entry> m_entries;
    std::map<uint64_t, InetAddr> m_byAge;
    uint64_t m_nextOrder = 0;
    uint64_t m_evictions = 0;
    int64_t m_reportsThisPeriod = 0;
    uint64_t m_reportsHeldBack = 0;
    uint64_t m_reportsHeldBackTotal = 0;
};

}  // namespace ravlin
