#pragma once
// One cloud SNMP session. It registers the session id with the agent, says
// `connected`, keeps the session's default target and settings, and sends
// each cloud message where it belongs: requests to the process-wide SNMP
// worker, subtree walks to a new SnmpWalker, table walks to its one
// SnmpRowWalker, settings and rates to both. Answers go back to the cloud
// under the session id; a one-shot answer is followed by `clear_request`.
// A request or walk with no target to use is answered with a failure.

#include "agent/v1/snmp.pb.h"
#include "agentlib/actor/Actor.h"

class SnmpSession : public Actor {
public:
    using Actor::receive;

    SnmpSession(ActorRef agent, ActorRef worker, int32_t id);
    static Props props(ActorRef agent, ActorRef worker, int32_t id);

    void preStart() override;
    void receive(int id, const SnmpMsg& message) override;

private:
    // The message to pass on (the incoming one, or a copy with the session's
    // target), or null after answering that there is no target.
    MessagePtr withTarget(const SnmpMsg& message, bool required);
    void relayAnswer(const SnmpMsg& message);

    ActorRef m_agent;
    ActorRef m_worker;
    ActorRef m_rowWalker;
    int32_t m_id;
    SnmpTarget m_target;
    SnmpSettings m_settings;
};
