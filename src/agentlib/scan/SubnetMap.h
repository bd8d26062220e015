#pragma once
// The process-wide table ("SubnetMap") of which agent scanned which IPv4
// subnet, most specific first. Every change goes, as the whole table, to
// every subscriber (the UDP listeners, which hand a device's datagram to the
// agent of the first subnet that contains its source).

#include <map>
#include <vector>

#include "agent/v1/common.pb.h"
#include "agentlib/actor/Actor.h"

class SubnetMap : public Actor {
public:
    using Actor::receive;

    // More specific (longer mask) first; within one mask, higher address
    // bytes first. Host name and port take no part.
    struct MostSpecificFirst {
        bool operator()(const InetAddr& a, const InetAddr& b) const;
    };

    static Props props();

    void preStart() override;
    void receive(int id, const NmapMsg& message) override;
    void receive(const SubnetMessage& message) override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void terminated() override;

    void setResponsible(const InetAddr& subnet, const ActorRef& agent);
    void notifySubscribers();
    std::shared_ptr<Message> makeSubnetMessage() const;

private:
    void logInfo(const std::string& text) const;
    void scheduleDump();

    std::map<InetAddr, ActorRef, MostSpecificFirst> m_subnets;
    std::vector<ActorRef> m_subscribers;
};
