#pragma once
// Serves one routed v2 SNMP request of the agent-control channel: a basic
// request through the process-wide SNMP worker, a table walk through a table
// walker child of its own. Every v1 answer goes back to the agent-control
// actor in v2 with the request's routing; the worker stops after the last.
// A request that cannot be converted is answered with one `response`
// failure naming what is wrong.

#include "agent/v1/snmp.pb.h"
#include "agent/v2/snmp.pb.h"
#include "agentlib/actor/Actor.h"

class SnmpV2Worker : public Actor {
public:
    using Actor::receive;

    explicit SnmpV2Worker(ActorRef worker);
    static Props props(ActorRef worker);

    void receive(int id, const SnmpMsg& message) override;
    void receive(const agent::v2::CloudContext& ctx, const agent::v2::SnmpMsg& message) override;

private:
    void startWalk(const agent::v2::CloudContext& ctx, const agent::v2::SnmpWalkRowsRequest& request);
    void startBasic(const agent::v2::CloudContext& ctx, const agent::v2::SnmpRequest& request);
    // Answers a request that cannot be converted, then stops.
    void failConversion(const std::string& text);
    std::shared_ptr<Message> makeV1SnmpMessage() const;
    std::shared_ptr<Message> makeV2Answer() const;
    // The device of a host text, resolved once per request in a blocking section.
    InetAddr resolve(const std::string& host);

    ActorRef m_replyTo;
    ActorRef m_worker;
    ActorRef m_rowWalker;
    bool m_isBasic = false;
    agent::v2::CloudContext m_context;
    std::string m_resolvedHost;
    InetAddr m_resolved;
    bool m_hasResolved = false;
};
