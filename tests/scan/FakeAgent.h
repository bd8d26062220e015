#pragma once
// A stand-in for the tenant's agent actor, enough for the scanning and ping
// services: it makes "NmapService" and "PingService" as its children at
// start, registers whoever sends ADD_ENDPOINT under that id (and watches it),
// routes what the test sends as the cloud (a message without sender) to the
// actor registered under its id, and records what would go to the cloud:
// a message from the very actor registered under its id, and
// `session_closed` when a registered session ends.

#include <map>
#include <mutex>

#include "agentlib/actor/ActorCell.h"
#include "agentlib/runtime_services/ActorProps.h"
#include "net/CloudRoutingAgent.h"
#include "net/SessionTestSupport.h"

class FakeAgent : public CloudRoutingAgent {
public:
    static Props props(std::shared_ptr<Shared> shared, ActorRef icmpWorker, ActorRef subnetMap) {
        return Props([shared, icmpWorker, subnetMap]() -> Actor* { return new FakeAgent(shared, icmpWorker, subnetMap); });
    }

    FakeAgent(std::shared_ptr<Shared> shared, ActorRef icmpWorker, ActorRef subnetMap)
        : CloudRoutingAgent(std::move(shared)), m_icmpWorker(std::move(icmpWorker)), m_subnetMap(std::move(subnetMap)) {}

    void preStart() override {
        ActorRef nmap = actorOf(ActorProps::nmapService(m_icmpWorker, ActorRef(), m_subnetMap), "NmapService");
        actorOf(ActorProps::pingService(nmap), "PingService");
    }

private:
    ActorRef m_icmpWorker;
    ActorRef m_subnetMap;
};

// A message of the cloud for session `id`.
inline std::shared_ptr<Message> createSession(int endpoint, int id) {
    auto message = newMessage(endpoint);
    message->protocol.mutable_v1()->mutable_gate()->set_create_session(id);
    return message;
}

inline std::shared_ptr<Message> nmapRequest(int id, const std::function<void(NmapMsg&)>& fill) {
    auto message = newMessage(id);
    fill(*message->protocol.mutable_v1()->mutable_nmap());
    return message;
}
