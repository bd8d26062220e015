#include "agentlib/scan/SubnetMap.h"

#include <algorithm>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/core/Assert.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/net/InetAddrText.h"
#include "agentlib/runtime_services/NamedTick.h"
#include "agentlib/scan/ScanRange.h"

namespace {

constinit const NamedTick logSubnetMappings{"LogSubnetMappings"};

}  // namespace

bool SubnetMap::MostSpecificFirst::operator()(const InetAddr& a, const InetAddr& b) const {
    if (a.mask() != b.mask()) return a.mask() > b.mask();
    const std::string& x = a.addr();
    const std::string& y = b.addr();
    return std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end(), [](char l, char r) {
        return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
    });
}

Props SubnetMap::props() { return Props::props<SubnetMap>(); }

void SubnetMap::preStart() { scheduleDump(); }

void SubnetMap::scheduleDump() {
    tellAfter(self(), logSubnetMappings(), getConfigInt("SubnetMap.log-mappings"), self());
}

void SubnetMap::logInfo(const std::string& text) const {
    int level = getConfigIntOr("SubnetMap.debug", 0) != 0 ? 6 : 7;
    if (logLevel() >= level) log(level, text);
}

void SubnetMap::receive(int, const NmapMsg& message) {
    if (message.msg_case() != NmapMsg::kScan) {
        unhandled();
        return;
    }
    const std::vector<ActorRef>& attached = currentMessage()->actors;
    if (attached.empty() || !attached.back()) {
        log(4, "subnet map: scan of " + toString(message.scan().subnet()) + " names no agent; ignored");
        return;
    }
    setResponsible(message.scan().subnet(), attached.back());
}

void SubnetMap::setResponsible(const InetAddr& subnet, const ActorRef& agent) {
    uint32_t network = 0;
    try {
        network = subnetNetwork(subnet);
    } catch (const ScanRange::Exception& e) {
        // The scan worker reports before it validates; such a subnet is
        // refused to the cloud there, and must not end this process-wide actor.
        log(4, std::string("subnet map: ") + e.what());
        return;
    }
    for (auto it = m_subnets.begin(); it != m_subnets.end(); ++it) {
        if (it->first.mask() != subnet.mask() || subnetNetwork(it->first) != network) continue;
        if (it->second == agent) return;
        logInfo("Found existing agent(" + actorNameText(it->second) + ") for subnet(" + toString(subnet) +
                "). Overriding agent responsible.");
        m_subnets.erase(it);
        break;
    }
    logInfo("Adding agent(" + actorNameText(agent) + ") for subnet(" + toString(subnet) + ")");
    m_subnets.insert_or_assign(subnet, agent);
    notifySubscribers();
}

std::shared_ptr<Message> SubnetMap::makeSubnetMessage() const {
    auto message = newMessage(Message::kInternalId);
    SubnetMessage* table = message->protocol.mutable_v1()->mutable_internal()->mutable_subnet_message();
    for (const auto& [subnet, agent] : m_subnets) {
        InetAddr* entry = table->add_subnet();
        entry->set_addr(subnet.addr());
        if (subnet.has_mask()) entry->set_mask(subnet.mask());
        message->actors.push_back(agent);
    }
    return message;
}

void SubnetMap::notifySubscribers() {
    for (const ActorRef& subscriber : m_subscribers) {
        auto message = makeSubnetMessage();
        if (logLevel() >= 7) {
            log(7, "Telling subscriber(" + actorNameText(subscriber) +
                       "): " + shortDebugString(message->v1().internal(), 0));
        }
        tell(subscriber, std::move(message), self());
    }
}

void SubnetMap::receive(const SubnetMessage& message) {
    ACTOR_ASSERT(message.op() == SubnetMessage::SUBSCRIBE);
    ActorRef subscriber = sender();
    if (!subscriber) {
        log(4, "subnet map: subscription without a sender; ignored");
        return;
    }
    logInfo("subscribe " + actorNameText(subscriber));
    m_subscribers.push_back(subscriber);
    watch(subscriber);
    tell(subscriber, makeSubnetMessage(), self());
}

void SubnetMap::terminated() {
    ActorRef ended = sender();
    logInfo("subscriber terminated, remove from subnetMap " + actorNameText(ended));
    m_subscribers.erase(std::remove(m_subscribers.begin(), m_subscribers.end(), ended), m_subscribers.end());
}

void SubnetMap::receiveSingleton(std::shared_ptr<Message const> const& message) {
    if (message != logSubnetMappings()) return;
    std::string dump = "---- Subnet Map Status --\n";
    for (const auto& [subnet, agent] : m_subnets) {
        dump += "Subnet " + toString(subnet) + " belongs to " + actorNameText(agent) + "\n";
    }
    logInfo(dump);
    scheduleDump();
}
