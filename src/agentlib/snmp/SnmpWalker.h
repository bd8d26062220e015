#pragma once
// Walks one subtree for its parent: GET-BULK requests to the process-wide
// SNMP worker from the root on, each next one from the last OID answered,
// until an answer leaves the subtree, comes back empty or fails; then one
// answer to the parent (every binding found, `no_result`, or the failure)
// and the walker stops.
//
// A device that answers the same OIDs again or goes backwards ends the walk
// with what was found: each binding must come after the one before it. One
// that keeps advancing cannot grow the answer past SnmpService.max-walk-bytes
// (serialized bindings): the walk then fails and says why. A time-out after
// some bindings fails the walk as a time-out rather than passing the part
// found as the whole subtree.

#include <functional>

#include "agent/v1/snmp.pb.h"
#include "agentlib/actor/Actor.h"

class SnmpWalker : public Actor {
public:
    using Actor::receive;

    SnmpWalker(ActorRef worker, const SnmpSettings& settings);
    static Props props(ActorRef worker, const SnmpSettings& settings);

    // True for bindings whose path starts with the root's path (the root too).
    static std::function<bool(const SnmpVarBind&)> isOidDescendant(const SnmpVarBind& root);

    void receive(int id, const SnmpMsg& message) override;

private:
    void start(int id, const SnmpMsg& message);
    void onResult(const SnmpVarBindList& result);
    void finish(MessagePtr answer);
    void fail(const std::string& text, SnmpFailure::Type type);
    void sendRequest();

    ActorRef m_worker;
    SnmpSettings m_settings;
    std::shared_ptr<Message> m_request;
    std::shared_ptr<Message> m_response;
    // The OID every next binding must come after.
    SnmpVarBind m_last;
    SnmpVarBind m_root;
    // Serialized size of the bindings kept so far.
    size_t m_bytes = 0;
};
