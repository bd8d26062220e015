#include "agentlib/scan/PingBook.h"

#include <algorithm>

PingBook::PendingIt PingBook::add(const Poco::Net::IPAddress& ip, const InetAddr& address, int32_t requestId,
                                  ActorRef requester, int64_t deadline) {
    PendingIt it = m_pending.emplace(ip, Pending{});
    Pending& pending = it->second;
    pending.address = address;
    pending.requestId = requestId;
    pending.requester = std::move(requester);
    pending.deadline = deadline;
    pending.order = m_nextOrder++;
    pending.deadlineEntry = m_deadlines.emplace(deadline, it);
    return it;
}

void PingBook::addPacket(PendingIt pending, int identifier, int64_t sentAt) {
    pending->second.packets.push_back(m_packets.emplace(identifier, SentPacket{pending, sentAt}));
}

std::optional<PingBook::Match> PingBook::findByIdentifier(int identifier, const Poco::Net::IPAddress& source) {
    auto [first, last] = m_packets.equal_range(identifier);
    for (auto it = first; it != last; ++it) {
        if (it->second.pending->first == source) return Match{it->second.pending, it->second.sent};
    }
    return std::nullopt;
}

PingBook::PendingIt PingBook::remove(PendingIt pending) {
    for (auto packet : pending->second.packets) m_packets.erase(packet);
    m_deadlines.erase(pending->second.deadlineEntry);
    return m_pending.erase(pending);
}

std::vector<PingBook::PendingIt> PingBook::expired(int64_t now) {
    std::vector<PendingIt> due;
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first - now < 1000; ++it) {
        due.push_back(it->second);
    }
    // Answers leave in address-map order, as a walk of the requests would give them.
    std::sort(due.begin(), due.end(), [](const PendingIt& a, const PendingIt& b) {
        if (a->first < b->first) return true;
        if (b->first < a->first) return false;
        return a->second.order < b->second.order;
    });
    return due;
}

int PingBook::drawIdentifier() {
    std::uniform_int_distribution<int> values(0, 16383);
    int identifier = 1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        identifier = values(m_random) * 2 + 1;
        if (!isOutstanding(identifier)) break;
    }
    return identifier;
}
