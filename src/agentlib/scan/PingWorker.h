#pragma once
// One legacy ping session ("PingWorker" + id). It registers the id with the
// agent, answers CONNECTED, asks the scanning service for a private scanning
// session and, once that session has registered with it, passes each PING on
// as an ICMP ping (or, for an address with a port, a port probe) and answers
// each result as PING_RESPONSE. PINGs that come before the scanning session
// are kept and passed on in their order.

#include <cstdint>
#include <deque>
#include <memory>

#include "agent/v1/agent.pb.h"
#include "agentlib/actor/Actor.h"

class PingWorker : public Actor {
public:
    using Actor::receive;

    static Props props(std::shared_ptr<ActorCell> agent, std::shared_ptr<ActorCell> nmapService);
    PingWorker(ActorRef agent, ActorRef nmapService);

    void postStop() override;
    void receive(int id, const GateMsg& message) override;
    void receive(int id, const NmapMsg& message) override;
    void receive(int id, const PingMsg& message) override;
    void receive(const AgentProtobuf& message) override;

private:
    struct Pending {
        ActorRef sender;
        MessagePtr message;
    };

    void queue();
    void passOn(int id, const PingMsg& ping);
    void respond(int id, const NmapMsg& answer);

    ActorRef m_agent;
    ActorRef m_nmapService;
    ActorRef m_nmapSession;
    std::deque<Pending> m_pending;
    size_t m_pendingWarnAt;
    int64_t m_lastPing;
};
