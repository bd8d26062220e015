#pragma once
// The ping worker's bookkeeping: requests by target address, sent packets by
// ICMP identifier, and an index by deadline. Each request keeps the positions
// of its packets and of its deadline entry, so completing one costs a few
// logarithmic erasures however many are outstanding, and a pass finds what
// expired without walking everything that still waits.

#include <Poco/Net/IPAddress.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "agent/v1/common.pb.h"
#include "agentlib/actor/ActorRef.h"

class PingBook {
public:
    struct Pending;
    struct SentPacket;
    using PendingMap = std::multimap<Poco::Net::IPAddress, Pending>;
    using PendingIt = PendingMap::iterator;
    using PacketMap = std::multimap<int, SentPacket>;
    using DeadlineMap = std::multimap<int64_t, PendingIt>;

    struct SentPacket {
        PendingIt pending;
        int64_t sent;  // µs
    };
    struct Pending {
        InetAddr address;  // as the request gave it; copied into the answer
        int32_t requestId = 0;
        ActorRef requester;
        int64_t deadline = 0;  // µs
        uint64_t order = 0;    // acceptance order, for the address-map order among equal keys
        std::vector<PacketMap::iterator> packets;
        DeadlineMap::iterator deadlineEntry;
    };
    struct Match {
        PendingIt pending;
        int64_t sent;
    };

    static constexpr int64_t kNoDeadline = INT64_MAX;

    PendingIt add(const Poco::Net::IPAddress& ip, const InetAddr& address, int32_t requestId, ActorRef requester,
                  int64_t deadline);
    void addPacket(PendingIt pending, int identifier, int64_t sentAt);

    // Every packet sent with `identifier` is tried, and the one sent to
    // `source` answers: identifiers repeat once many pings are outstanding.
    std::optional<Match> findByIdentifier(int identifier, const Poco::Net::IPAddress& source);
    std::pair<PendingIt, PendingIt> byAddress(const Poco::Net::IPAddress& ip) { return m_pending.equal_range(ip); }
    bool isOutstanding(int identifier) const { return m_packets.count(identifier) != 0; }

    // Forgets the request and its packets; the position after it.
    PendingIt remove(PendingIt pending);

    // Requests with less than 1 ms left at `now`, in address-map order.
    std::vector<PendingIt> expired(int64_t now);
    // Earliest deadline, or kNoDeadline.
    int64_t nextDeadline() const { return m_deadlines.empty() ? kNoDeadline : m_deadlines.begin()->first; }

    // A fresh odd identifier in 1..32767, one not outstanding while such a
    // value can be found quickly.
    int drawIdentifier();

    bool empty() const { return m_pending.empty(); }
    size_t pendingCount() const { return m_pending.size(); }
    size_t packetCount() const { return m_packets.size(); }

private:
    PendingMap m_pending;
    PacketMap m_packets;
    DeadlineMap m_deadlines;
    uint64_t m_nextOrder = 0;
    std::minstd_rand m_random{std::random_device{}()};
};
